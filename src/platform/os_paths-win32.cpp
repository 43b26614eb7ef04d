#include "platform/os_paths.h"

#include "platform/environment.h"
#include "platform/win32_util.h"

namespace tolvane::platform {

std::string homeDir() { return getEnv("USERPROFILE"); }

std::string executablePath(std::string* why) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (why) *why = "GetModuleFileNameW: " + windowsErrorText(::GetLastError());
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return fromWide(buffer);
        }
        if (buffer.size() >= 32768) {
            if (why) *why = "GetModuleFileNameW: the path is longer than Windows allows";
            return {};
        }
        buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
    }
}

std::string workingDir() {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring buffer(size, L'\0');
    const DWORD n = ::GetCurrentDirectoryW(size, buffer.data());
    if (n == 0 || n >= size) return {};
    buffer.resize(n);
    return fromWide(buffer);
}

char pathSeparator() { return '\\'; }

std::string roamingAppDataDir() {
    const std::string home = homeDir();
    if (home.empty()) return {};
    return home + "\\AppData\\Roaming";
}

}  // namespace tolvane::platform
