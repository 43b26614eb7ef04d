#include "platform/system_proxy.h"

namespace tolvane::platform {

// The HTTP client reads the environment's proxy variables itself.
std::optional<std::string> systemProxyFor(const std::string&) { return std::nullopt; }

}  // namespace tolvane::platform
