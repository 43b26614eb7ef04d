/*
 * Chooses a log file under the user's local application data and, when the process has no standard
 * error, creates its folder and redirects the log there. If any step before the redirect fails,
 * the log output stays as it was.
 */
#include "platform/log_destination.h"

#include <memory>

#include "common/log.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/os_paths.h"
#include "platform/rotating_log_file.h"
#include "platform/win32_util.h"

namespace tolvane::platform {

std::string logFilePath() {
    std::string base = getEnv("LOCALAPPDATA");
    if (base.empty()) {
        const std::string home = homeDir();
        if (home.empty()) return {};
        base = home + "\\AppData\\Local";
    }
    return base + "\\Tolvane Bridge\\bridge.log";
}

void routeLogWithoutStderr() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    // Either value means there is no usable standard error.
    if (err != nullptr && err != INVALID_HANDLE_VALUE) return;
    const std::string path = logFilePath();
    if (path.empty()) return;
    if (failed(createFolders(path.substr(0, path.find_last_of('\\'))))) return;
    auto file = std::make_shared<RotatingLogFile>(path);
    // The lambda shares ownership, keeping the file alive after this function returns.
    log::setOutput([file](std::string_view line) { file->write(line); });
}

}  // namespace tolvane::platform
