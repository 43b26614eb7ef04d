#include "download/speed_meter.h"

#include <algorithm>
#include <cmath>

namespace tolvane {

void SpeedMeter::restart(std::int64_t total, TimePoint now) {
    samples_.clear();
    samples_.emplace_back(now, total);
}

double SpeedMeter::sample(std::int64_t total, TimePoint now) {
    samples_.emplace_back(now, total);
    // Keep one sample at or before the window's start, so the window is measured whole.
    while (samples_.size() > 2 && samples_[1].first <= now - window_) samples_.pop_front();
    const auto& [since, from] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - since).count();
    if (seconds <= 0 || total <= from) return 0;
    return static_cast<double>(total - from) / seconds;
}

std::int64_t secondsLeft(std::int64_t remaining, double bytesPerSecond) {
    if (remaining <= 0 || !(bytesPerSecond > 0)) return 0;
    const double seconds = std::ceil(static_cast<double>(remaining) / bytesPerSecond);
    // A rate of a few bytes a second on a huge remainder must still fit the field.
    constexpr double kMax = 1e15;
    return static_cast<std::int64_t>(std::min(seconds, kMax));
}

}  // namespace tolvane
