#include "app/settings.h"

#include <charconv>
#include <string_view>

#include "common/json.h"
#include "common/log.h"
#include "common/path_text.h"
#include "common/strings.h"
#include "download/resume_state.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/os_paths.h"

namespace tolvane {

std::string getDefaultDownloadPath() {
    std::string home = platform::getEnv("USERPROFILE");
    if (home.empty()) home = platform::homeDir();
    if (home.empty()) return ".";
    return format("%s/Downloads/Tolvane", home.c_str());
}

namespace {

// An optional sign and decimal digits only; false on anything else or on overflow.
bool parsePort(std::string_view text, long long& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    long long magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

int getPortFromEnv() {
    const std::string raw = platform::getEnv("BRIDGE_PORT");
    const std::string_view trimmed = trimSpace(raw);
    if (trimmed.empty()) return kDefaultPort;
    long long value = 0;
    if (parsePort(trimmed, value) && value >= 1 && value <= 65535) return static_cast<int>(value);
    const std::string shown(trimmed);
    log::printf("Invalid BRIDGE_PORT '%s', falling back to %d", shown.c_str(), kDefaultPort);
    return kDefaultPort;
}

std::optional<std::int64_t> getMaxSpeedFromEnv() {
    const std::string raw = platform::getEnv("BRIDGE_MAX_SPEED");
    const std::string_view trimmed = trimSpace(raw);
    if (trimmed.empty()) return std::nullopt;
    long long value = 0;
    if (parsePort(trimmed, value) && value >= 0) return value;
    const std::string shown(trimmed);
    log::printf("Invalid BRIDGE_MAX_SPEED '%s' (bytes per second expected), ignored", shown.c_str());
    return std::nullopt;
}

std::string userSettingsPath() {
    std::string base = platform::getEnv("APPDATA");
    if (base.empty()) base = platform::roamingAppDataDir();
    if (base.empty()) return {};
    return pathtext::join({base, "Tolvane Bridge", "settings.json"}, platform::pathSeparator());
}

UserSettings loadUserSettings(const std::string& path) {
    UserSettings settings;
    std::string text;
    if (path.empty() || failed(platform::readWholeFile(path, text))) return settings;
    boost::json::value value;
    if (failed(json::parseFirst(text, value))) return settings;
    UserSettings read;
    if (failed(json::ObjectDecoder(value, "settings").field("maxSpeed", read.maxSpeed).status())) return settings;
    if (read.maxSpeed >= 0) settings = read;
    return settings;
}

Status saveUserSettings(const std::string& path, const UserSettings& settings) {
    if (path.empty()) return makeError("no folder for the settings file");
    if (auto err = platform::createFolders(pathtext::parent(path, platform::pathSeparator()))) return err;
    json::ObjectEncoder object;
    object.field("maxSpeed", settings.maxSpeed);
    return writeFileAtomic(path, object.line());
}

}  // namespace tolvane
