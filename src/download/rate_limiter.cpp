#include "download/rate_limiter.h"

#include <algorithm>
#include <utility>

namespace tolvane {

RateLimiter::RateLimiter(SteadyClock clock) : clock_(std::move(clock)), last_(clock_()) {}

void RateLimiter::setLimit(std::int64_t bytesPerSecond) {
    {
        std::lock_guard lock(mu_);
        refill(clock_());
        rate_ = std::max<std::int64_t>(bytesPerSecond, 0);
        // A debt run up under a lower limit is not carried into a higher one, nor is a full
        // bucket into a lower one: the new limit starts from level ground.
        tokens_ = 0;
        ++generation_;
    }
    changed_.notify_all();
}

std::int64_t RateLimiter::limit() const {
    std::lock_guard lock(mu_);
    return rate_;
}

void RateLimiter::refill(std::chrono::steady_clock::time_point now) {
    if (now <= last_) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (rate_ == 0) return;
    const double capacity = static_cast<double>(rate_) * kBurstSeconds;
    tokens_ = std::min(capacity, tokens_ + seconds * static_cast<double>(rate_));
}

std::chrono::nanoseconds RateLimiter::debtTime() const {
    if (rate_ == 0 || tokens_ >= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / static_cast<double>(rate_) * 1e9) + 1);
}

std::chrono::nanoseconds RateLimiter::take(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    refill(clock_());
    if (rate_ == 0) return std::chrono::nanoseconds(0);
    tokens_ -= static_cast<double>(bytes);
    return debtTime();
}

void RateLimiter::acquire(std::int64_t bytes) {
    std::unique_lock lock(mu_);
    refill(clock_());
    if (rate_ == 0) return;
    tokens_ -= static_cast<double>(bytes);
    const std::uint64_t generation = generation_;
    // The wait is for the whole debt, others' included: bytes taken by any worker must be
    // paid for before anyone takes more, which is what keeps the sum at the limit.
    for (;;) {
        const auto wait = debtTime();
        if (wait.count() == 0 || generation != generation_) return;
        changed_.wait_for(lock, wait);
        refill(clock_());
    }
}

}  // namespace tolvane
