#include "download/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A steady clock the test moves by hand.
struct HandClock {
    std::atomic<std::int64_t> ns{std::chrono::nanoseconds(1h).count()};
    SteadyClock source() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
    }
    void advance(std::chrono::nanoseconds by) { ns += by.count(); }
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(RateLimiter, WaitsPayForWhatWasTakenAheadOfTheLimit) {
    HandClock clock;
    RateLimiter bucket(clock.source());
    EXPECT_EQ(bucket.take(1'000'000'000), 0ns);  // no limit: never a wait

    bucket.setLimit(1000);
    EXPECT_NEAR(seconds(bucket.take(1000)), 1.0, 1e-6);
    clock.advance(400ms);
    EXPECT_NEAR(seconds(bucket.take(0)), 0.6, 1e-6);
    clock.advance(600ms);
    EXPECT_EQ(bucket.take(0), 0ns);

    // At rest the bucket fills only to a short burst, not to the whole idle time.
    clock.advance(10s);
    const auto burst = static_cast<std::int64_t>(1000 * RateLimiter::kBurstSeconds);
    EXPECT_EQ(bucket.take(burst), 0ns);
    EXPECT_NEAR(seconds(bucket.take(100)), 0.1, 1e-6);
}

TEST(RateLimiter, SeveralReceiversTogetherKeepToTheLimit) {
    // Four receivers in turn take pieces of uneven size and each waits what it is told; the
    // clock moves only by those waits. Whatever the pieces, the bytes over the time they took
    // are the limit.
    struct Case {
        std::int64_t limit;
        std::int64_t piece;
    };
    for (const Case c : {Case{5'000'000, 16'384}, Case{1'000'000, 1'000}, Case{20'000'000, 102'400}}) {
        HandClock clock;
        RateLimiter bucket(clock.source());
        bucket.setLimit(c.limit);
        const auto start = clock.ns.load();
        std::int64_t total = 0;
        std::chrono::nanoseconds owed[4] = {};
        for (int round = 0; total < 10 * c.limit; ++round) {
            // A receiver still waiting takes nothing; the earliest to be free goes next.
            int next = 0;
            for (int i = 1; i < 4; ++i) {
                if (owed[i] < owed[next]) next = i;
            }
            if (owed[next] > 0ns) {
                const auto step = owed[next];
                clock.advance(step);
                for (auto& o : owed) o = std::max(0ns, o - step);
            }
            const std::int64_t piece = c.piece + (round % 3) * c.piece / 2;
            owed[next] = bucket.take(piece);
            total += piece;
        }
        const double elapsed = static_cast<double>(clock.ns.load() - start) / 1e9;
        EXPECT_NEAR(static_cast<double>(total) / elapsed, static_cast<double>(c.limit), c.limit * 0.02) << c.limit;
    }
}

TEST(RateLimiter, ANewLimitAppliesAtOnce) {
    HandClock clock;
    RateLimiter bucket(clock.source());
    bucket.setLimit(1000);
    EXPECT_NEAR(seconds(bucket.take(5000)), 5.0, 1e-6);
    // Raised: the debt of the slow limit is not carried over.
    bucket.setLimit(1'000'000);
    EXPECT_EQ(bucket.limit(), 1'000'000);
    EXPECT_NEAR(seconds(bucket.take(500'000)), 0.5, 1e-6);
    // Lifted: nothing waits any more.
    bucket.setLimit(0);
    EXPECT_EQ(bucket.take(1'000'000'000), 0ns);
    // A negative limit is no limit.
    bucket.setLimit(-5);
    EXPECT_EQ(bucket.limit(), 0);
}

TEST(RateLimiter, LiftingTheLimitReleasesAWaitingReceiver) {
    // One byte a second and a gigabyte taken: without the wake-up this waits for decades.
    RateLimiter bucket;
    bucket.setLimit(1);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        bucket.acquire(1'000'000'000);
        done = true;
    });
    bucket.setLimit(0);
    receiver.join();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tolvane
