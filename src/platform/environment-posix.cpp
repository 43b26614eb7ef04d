#include "platform/environment.h"

#include <cstdlib>

namespace tolvane::platform {

std::string getEnv(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace tolvane::platform
