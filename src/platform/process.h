#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Launching outside programs. No child ever gets standard input (it reads end-of-file).
namespace tolvane::platform {

// Looks `name` up in the PATH directories (with the PATHEXT extensions on Windows); the
// working folder never counts. On failure the error text says the program was not found.
Status lookPath(std::string_view name, std::string& found);

// Runs `program` (looked up with lookPath unless it contains a separator) with `args`,
// waits for it, and collects its standard output and standard error together in `output`.
// Error when it cannot be started ("exec: ...") or ends with a non-zero status
// ("exit status N").
Status runCombined(const std::string& program, const std::vector<std::string>& args, std::string& output);

// Like runCombined, but collects standard output only; standard error is discarded.
Status runStdout(const std::string& program, const std::vector<std::string>& args, std::string& output);

// Starts `program` without waiting for it; the child is reaped in the background.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tolvane::platform
