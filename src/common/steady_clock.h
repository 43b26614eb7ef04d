#pragma once

#include <chrono>
#include <functional>

namespace tolvane {

// The time a component measures intervals and deadlines by. Production code reads the
// steady clock; a test hands in one it moves by hand, so what depends on elapsed time (a
// speed, a merged save) is exact instead of a race against the machine's load.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline SteadyClock realSteadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace tolvane
