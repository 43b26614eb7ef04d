#include "app/app_data.h"

#include "common/path_text.h"
#include "platform/environment.h"
#include "platform/os_paths.h"

namespace tolvane {

std::string bridgeDataFolder() {
    // The same folder the localhost certificates live in (see tls/cert_locations.cpp).
    std::string base = platform::getEnv("APPDATA");
    if (base.empty()) base = platform::roamingAppDataDir();
    if (base.empty()) return {};
    return pathtext::join({base, "Tolvane Bridge"}, platform::pathSeparator());
}

std::string runRecordPath() {
    const std::string folder = bridgeDataFolder();
    if (folder.empty()) return {};
    return pathtext::join({folder, "current-download.json"}, platform::pathSeparator());
}

}  // namespace tolvane
