#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

// Launching outside programs. No child ever gets standard input (it reads end-of-file at
// once), and children start with default signal handling whatever the caller blocked.
// All functions may be called from any thread at the same time; they share no state.
namespace tolvane::platform {

// Looks `name` up in the absolute PATH directories (with the PATHEXT extensions on Windows;
// elsewhere only regular files with an execute bit count); the working folder never counts,
// nor do empty or relative PATH entries. A name with a path separator is checked as it
// stands. Failure texts: `exec: "mkcert": executable file not found in PATH`,
// `exec: "<path>": <reason>`, `exec: no command`.
Status lookPath(std::string_view name, std::string& found);

// Whether a console program started by us gets a console window of its own. Windows gives
// one to every console program whose parent has no console (a tray program has none); a
// script that shows its own dialog or notification needs none, and a black window flashing
// up beside it looks broken. Elsewhere programs get no window from being started.
enum class ConsoleWindow { shown, hidden };

// Runs `program` (found with lookPath; on Windows the full path found is what is started,
// with the arguments quoted for CommandLineToArgvW) with `args`, waits for it, and
// collects its standard output and standard error together in `output`. Errors: the lookup
// failure, `exec: "<path>": <reason>` when it cannot be started, "exit status N" for a
// non-zero exit, "signal: <name>" when a signal ended it (POSIX). `output` holds whatever
// was written before the failure.
Status runCombined(const std::string& program, const std::vector<std::string>& args, std::string& output,
                   ConsoleWindow console = ConsoleWindow::shown);

// Variables set in a child's environment on top of this process's own (a variable of the same
// name, compared as the OS compares names, is replaced); this process's environment is not
// changed, so threads can run children with different values at once.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Like runCombined, with `env` in the child's environment.
Status runCombined(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
                   std::string& output);

// Like runCombined, but collects standard output only; standard error is discarded.
Status runStdout(const std::string& program, const std::vector<std::string>& args, std::string& output,
                 ConsoleWindow console = ConsoleWindow::shown);

// Starts `program` without waiting for it; its output goes to the null device. Only a
// failure to find or start it is reported. No zombie is left behind and no thread is kept:
// on POSIX a short-lived intermediate process hands the child over to init.
Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     ConsoleWindow console = ConsoleWindow::shown);

}  // namespace tolvane::platform
