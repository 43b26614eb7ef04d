#pragma once

#include <functional>
#include <string_view>

#include "common/strings.h"  // TOLVANE_PRINTF_FORMAT: log lines are formatted like format()

// The process-wide logger: one line per event on stderr (or the output set below),
// prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ". There are no levels.
// Safe from any thread.
namespace tolvane::log {

void line(std::string_view message);
void printf(const char* fmt, ...) __attribute__((format(TOLVANE_PRINTF_FORMAT, 1, 2)));

// Where whole lines go (time prefix and final line break included) instead of standard
// error; an empty function goes back to standard error. Runs under the logger's lock, one
// line at a time, so it needs no lock of its own and must not log.
using Output = std::function<void(std::string_view line)>;
void setOutput(Output output);

// Test seam: while a sink is installed every message (without the time prefix) is also
// handed to it. Pass an empty function to remove it. The sink runs under the logger's
// lock, so it must not log.
using Sink = std::function<void(std::string_view message)>;
void setSink(Sink sink);

}  // namespace tolvane::log
