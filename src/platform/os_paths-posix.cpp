/*
 * Finds the user's home and configuration folders, the running executable and the working
 * directory through environment variables and system calls. An empty string means not found, and
 * lookups with results of unknown length retry with a doubled buffer.
 */
#include "platform/os_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvane::platform {

std::string homeDir() {
    // A HOME that is set wins even when empty; the user database is asked only when it is unset.
    if (const char* home = std::getenv("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // getpwuid_r returns its error number directly, and ERANGE means the buffer was too small.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr) return {};
    return result->pw_dir;
}

std::string executablePath(std::string* why) {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            if (why) *why = std::string("readlink(/proc/self/exe): ") + std::strerror(errno);
            return {};
        }
        // readlink cuts long targets silently and adds no terminator, so a completely filled
        // buffer may hold a truncated path and is retried.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string workingDir() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
}

char pathSeparator() { return '/'; }

std::string roamingAppDataDir() {
    // A relative value is ignored in favour of ~/.config.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return config;
    }
    const std::string home = homeDir();
    if (home.empty()) return {};
    return home + "/.config";
}

}  // namespace tolvane::platform
