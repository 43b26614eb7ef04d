#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/steady_clock.h"

namespace tolvane {

// One speed limit for all transfers of the process: a token bucket that every worker draws
// from as bytes arrive. Workers that read ahead of the limit wait, their connections stall,
// and the senders slow down; the limit holds for the sum of the connections, however many
// there are and however they share it. Safe from any thread.
class RateLimiter {
public:
    explicit RateLimiter(SteadyClock clock = realSteadyClock());
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Bytes per second; 0 lifts the limit. Workers waiting under the old limit wake and go by
    // the new one at once.
    void setLimit(std::int64_t bytesPerSecond);
    std::int64_t limit() const;

    // Counts `bytes` as received now and says how long the receiver must wait before it takes
    // more: nothing while within the limit, else until the bytes taken ahead of it have been
    // paid for. Without a limit, always nothing.
    std::chrono::nanoseconds take(std::int64_t bytes);

    // take(), then that wait (with the real clock).
    void acquire(std::int64_t bytes);

    // How much a bucket at rest holds, as a share of a second at the limit: what a burst after
    // an idle moment may take at full speed.
    static constexpr double kBurstSeconds = 0.05;

private:
    // Adds what the time since the last refill earned; caller holds mu_.
    void refill(std::chrono::steady_clock::time_point now);
    // How long until the bucket is out of debt; caller holds mu_.
    std::chrono::nanoseconds debtTime() const;

    const SteadyClock clock_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::int64_t rate_ = 0;      // bytes per second; 0: none
    double tokens_ = 0;          // negative: bytes taken ahead of the limit
    std::chrono::steady_clock::time_point last_;
    std::uint64_t generation_ = 0;  // counts setLimit calls, so waiters see a change
};

}  // namespace tolvane
