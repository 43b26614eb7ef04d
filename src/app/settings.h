#pragma once

#include <string>

// The two start-up settings, read once by the process entry.
namespace tolvane {

inline constexpr int kDefaultPort = 8765;

// "<home>/Downloads/Tolvane" with forward slashes, not normalised; "." without a home
// folder. The home folder is USERPROFILE when set and non-empty, else the OS's own.
std::string getDefaultDownloadPath();

// BRIDGE_PORT as a decimal port in 1..65535, else 8765 (an unusable value is logged).
int getPortFromEnv();

}  // namespace tolvane
