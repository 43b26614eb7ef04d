#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace tolvane {

// Bytes per second of a growing byte count, averaged over a sliding window of recent
// samples: steady against the bursts of chunked transfers, and a real change of rate shows
// fully once it has lasted one window. The owner feeds it the count and the time it was
// read; one owner (or the owner's lock), no clock of its own.
class SpeedMeter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit SpeedMeter(std::chrono::milliseconds window = std::chrono::seconds(3)) : window_(window) {}

    // Forgets every sample; rates are measured from `total` at `now` on. A pause calls it
    // at both ends, so the idle time is neither averaged in nor taken for a slow start.
    void restart(std::int64_t total, TimePoint now);

    // Records `total` bytes at `now`; returns the rate over the window ending there, or 0
    // while there is no earlier sample to measure from.
    double sample(std::int64_t total, TimePoint now);

private:
    std::chrono::milliseconds window_;
    std::deque<std::pair<TimePoint, std::int64_t>> samples_;  // oldest first
};

// Whole seconds until `remaining` bytes have arrived at `bytesPerSecond`, rounded up;
// 0 when nothing remains or the rate is unknown.
std::int64_t secondsLeft(std::int64_t remaining, double bytesPerSecond);

}  // namespace tolvane
