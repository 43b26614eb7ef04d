#pragma once

#include <string>

// Where the process-wide log goes on this OS.
namespace tolvane::platform {

// A Windows GUI program has no standard error: when none is attached, the log goes to
// %LOCALAPPDATA%\Tolvane Bridge\bridge.log (a RotatingLogFile), with the same lines. With a
// standard error, and on other OSes, nothing changes. Call once at start, before other
// threads log.
void routeLogWithoutStderr();

// The file routeLogWithoutStderr writes to, or empty when no local application data folder
// is known (LOCALAPPDATA, else the home folder's AppData\Local). Windows only; elsewhere empty.
std::string logFilePath();

}  // namespace tolvane::platform
