#include "platform/environment.h"

#include "platform/win32_util.h"

namespace tolvane::platform {

std::string getEnv(std::string_view name) {
    const std::wstring key = toWide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};  // unset, or set to empty
        if (n < value.size()) {
            value.resize(n);
            return fromWide(value);
        }
        value.resize(n);  // n includes the terminating null here
    }
}

}  // namespace tolvane::platform
