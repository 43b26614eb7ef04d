/*
 * Writes each message as one time-stamped line to standard error or a replacement output, then
 * hands the bare message to the sink if one is set. The setters take the same mutex that line
 * holds during both calls, so a replacement waits for the line in progress.
 */
#include "common/log.h"

#include "common/strings.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tolvane::log {
namespace {

struct Logger {
    std::mutex mu;
    Output output;
    Sink sink;
};

// Built on first use, which lets static initialisers elsewhere log already; the language makes
// that first call thread-safe.
Logger& logger() {
    static Logger instance;
    return instance;
}

}  // namespace

void line(std::string_view message) {
    // A multi-line message is still one event: only the final line break is ours.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

    std::string out(prefix);
    out.append(message);
    // A message that already ends in a line feed gets no second one.
    if (out.empty() || out.back() != '\n') out.push_back('\n');

    auto& l = logger();
    std::lock_guard lock(l.mu);
    if (l.output) {
        l.output(out);
    } else {
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    }
    if (l.sink) l.sink(message);
}

void printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    line(text);
}

void setOutput(Output output) {
    auto& l = logger();
    std::lock_guard lock(l.mu);
    l.output = std::move(output);
}

void setSink(Sink sink) {
    auto& l = logger();
    std::lock_guard lock(l.mu);
    l.sink = std::move(sink);
}

}  // namespace tolvane::log
