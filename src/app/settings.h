#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

// The start-up settings, read once by the process entry, and the user's own choices kept
// across restarts.
namespace tolvane {

inline constexpr int kDefaultPort = 8765;

// "<home>/Downloads/Tolvane" with forward slashes, not normalised; "." without a home
// folder. The home folder is USERPROFILE when set and non-empty, else the OS's own.
std::string getDefaultDownloadPath();

// BRIDGE_PORT as a decimal port in 1..65535, else 8765 (an unusable value is logged).
int getPortFromEnv();

// BRIDGE_MAX_SPEED: the download speed limit in bytes per second, decimal, 0 for none.
// Nothing when unset or blank; an unusable value is logged and gives nothing.
std::optional<std::int64_t> getMaxSpeedFromEnv();

// What the user chose in the tray menu.
struct UserSettings {
    std::int64_t maxSpeed = 0;  // bytes per second; 0: no limit
};

// "<APPDATA>/Tolvane Bridge/settings.json" (APPDATA unset: the OS's per-user application
// data folder); empty when there is no such folder.
std::string userSettingsPath();
// A missing, unreadable or malformed file gives the defaults.
UserSettings loadUserSettings(const std::string& path);
// Replaces the file atomically, making its folder first.
Status saveUserSettings(const std::string& path, const UserSettings& settings);

}  // namespace tolvane
