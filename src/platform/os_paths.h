#pragma once

#include <string>

// Folders the OS knows about. Each is read afresh at every call.
namespace tolvane::platform {

// The user's home folder, or empty when it cannot be found.
std::string homeDir();
// Full path of the running executable, or empty when unknown.
std::string executablePath();
// The current working folder, or empty when unknown.
std::string workingDir();
// The platform's path separator ('\\' on Windows, '/' elsewhere).
char pathSeparator();

}  // namespace tolvane::platform
