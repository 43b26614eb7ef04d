#include "download/speed_meter.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

const SpeedMeter::TimePoint t0 = SpeedMeter::TimePoint{} + 1000s;

TEST(SpeedMeterTest, SteadyUnderBurstsAndFollowsAChangeWithinOneWindow) {
    SpeedMeter meter(3s);
    meter.restart(0, t0);
    EXPECT_EQ(meter.sample(0, t0), 0) << "no time has passed";

    // 1 MB/s, credited as 2 MB every two seconds and sampled every half second.
    std::int64_t total = 0;
    double speed = 0;
    for (int tick = 1; tick <= 24; ++tick) {
        if (tick % 4 == 0) total += 2'000'000;
        speed = meter.sample(total, t0 + tick * 500ms);
        if (tick >= 8) {
            EXPECT_GE(speed, 0.66e6) << tick;
            EXPECT_LE(speed, 1.34e6) << tick;
        }
    }
    // The rate falls to 250 kB/s, smoothly: half-way through a window the average is
    // between the two, after one window it is the new rate.
    const auto changeAt = t0 + 12s;
    for (int tick = 1; tick <= 6; ++tick) {
        total += 125'000;
        speed = meter.sample(total, changeAt + tick * 500ms);
        if (tick == 3) {
            EXPECT_LT(speed, 0.9e6);
            EXPECT_GT(speed, 0.3e6);
        }
    }
    EXPECT_NEAR(speed, 250'000, 1);
}

TEST(SpeedMeterTest, APauseNeitherCountsNorDragsTheSpeedAfterResume) {
    SpeedMeter meter(3s);
    meter.restart(0, t0);
    std::int64_t total = 0;
    for (int s = 1; s <= 4; ++s) meter.sample(total += 1'000'000, t0 + s * 1s);

    // Paused for a minute; the transfers in hand finish, then nothing arrives.
    const auto pausedAt = t0 + 4s;
    meter.restart(total, pausedAt);
    meter.sample(total += 300'000, pausedAt + 500ms);
    for (int s = 1; s < 60; ++s) meter.sample(total, pausedAt + s * 1s);

    const auto resumedAt = pausedAt + 60s;
    meter.restart(total, resumedAt);
    EXPECT_EQ(meter.sample(total, resumedAt), 0);
    EXPECT_NEAR(meter.sample(total += 500'000, resumedAt + 500ms), 1'000'000, 1);
    EXPECT_NEAR(meter.sample(total += 500'000, resumedAt + 1s), 1'000'000, 1);
}

TEST(SpeedMeterTest, SecondsLeftRoundsUpAndIsZeroWhenUnknown) {
    struct Case {
        std::int64_t remaining;
        double speed;
        std::int64_t want;
    } cases[] = {
        {0, 1000, 0},      {-5, 1000, 0},     {1000, 0, 0}, {1000, -1, 0},
        {900, 300, 3},     {901, 300, 4},     {1, 1e9, 1},  {INT64_MAX, 0.001, 1'000'000'000'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secondsLeft(c.remaining, c.speed), c.want) << c.remaining << " at " << c.speed;
    }
}

}  // namespace
}  // namespace tolvane
