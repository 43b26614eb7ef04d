#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

// Folders the OS knows about. Each is read afresh at every call; texts are UTF-8.
namespace tolvane::platform {

// The user's home folder, or empty when it cannot be found.
// Windows: USERPROFILE. Elsewhere: HOME when set (an empty HOME means "no home folder"),
// else the password database entry of the user.
std::string homeDir();
// Full path of the running executable, or empty when unknown; then `why`, when given, gets
// the reason ("<call>: <OS text>").
std::string executablePath(std::string* why = nullptr);
// The current working folder, or empty when unknown.
std::string workingDir();
// The platform's path separator ('\\' on Windows, '/' elsewhere).
char pathSeparator();

// The folder for per-user application data when APPDATA does not name one, or empty
// when unknown. Windows: home\AppData\Roaming. Elsewhere: XDG_CONFIG_HOME when it is an
// absolute path, else home/.config.
std::string roamingAppDataDir();

// A filesystem path from UTF-8 text (on Windows the narrow API would read the ANSI code page).
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace tolvane::platform
