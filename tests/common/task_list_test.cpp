#include "common/task_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tolvane {
namespace {

TEST(TaskList, ReapUntilTellsABusyTaskFromFinishedOnes) {
    TaskList tasks;
    // A mutex and a condition variable, not std::latch: under Wine this test hung in two of
    // three runs with a latch, whose waits take another path in the Windows runtime.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> finished{0};
    tasks.start([&] { ++finished; });
    tasks.start([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        ++finished;
    });
    // The deadline has passed already: whatever is finished is joined, the gated task is busy.
    EXPECT_FALSE(tasks.reapUntil(std::chrono::steady_clock::now()));
    {
        std::lock_guard lock(mu);
        open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(tasks.reapUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
    EXPECT_EQ(finished.load(), 2);
}

TEST(TaskList, ATaskThatCannotStartIsNotListed) {
    TaskList tasks([](std::function<void()>) -> std::jthread { throw std::runtime_error("no threads"); });
    bool ran = false;
    EXPECT_THROW(tasks.start([&] { ran = true; }), std::runtime_error);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(tasks.reapUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace tolvane
