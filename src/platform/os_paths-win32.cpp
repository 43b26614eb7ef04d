#include "platform/os_paths.h"

#include <system_error>

#include "platform/environment.h"
#include "platform/win32_util.h"

namespace tolvane::platform {

std::string homeDir() { return getEnv("USERPROFILE"); }

std::string executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return fromWide(buffer);
        }
        if (buffer.size() >= 32768) return {};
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

Status makeDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(pathFromUtf8(path), ec);
    if (ec) return makeError("mkdir " + path + ": " + ec.message());
    return std::nullopt;
}

}  // namespace tolvane::platform
