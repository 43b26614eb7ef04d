#pragma once

#include <string>
#include <string_view>

namespace tolvane::platform {

// The value of an environment variable as UTF-8, or empty when it is unset.
// Safe to call from any thread as long as nobody changes the environment meanwhile.
std::string getEnv(std::string_view name);

}  // namespace tolvane::platform
