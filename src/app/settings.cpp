#include "app/settings.h"

#include <charconv>
#include <string_view>

#include "common/log.h"
#include "common/strings.h"
#include "platform/environment.h"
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

}  // namespace tolvane
