/*
 * Checks that TaskList reports whether its tasks finished by a deadline, and that a failed thread
 * start leaves no entry behind.
 */
#include "common/task_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "common/gate.h"

namespace tolvane {
namespace {

TEST(TaskList, ReapUntilTellsABusyTaskFromFinishedOnes) {
    TaskList tasks;
    Gate gate;
    std::atomic<int> finished{0};
    tasks.start([&] { ++finished; });
    tasks.start([&] {
        gate.wait();
        ++finished;
    });
    // The deadline has passed already: whatever is finished is joined, the gated task is busy.
    EXPECT_FALSE(tasks.reapUntil(std::chrono::steady_clock::now()));
    gate.open();
    // The minute is an upper bound; the gate must be open first, or this call would wait for the
    // blocked task.
    EXPECT_TRUE(tasks.reapUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
    EXPECT_EQ(finished.load(), 2);
}

TEST(TaskList, ATaskThatCannotStartIsNotListed) {
    // The launcher passed in replaces real thread creation, so the failure is certain.
    TaskList tasks([](std::function<void()>) -> std::jthread { throw std::runtime_error("no threads"); });
    bool ran = false;
    EXPECT_THROW(tasks.start([&] { ran = true; }), std::runtime_error);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(tasks.reapUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace tolvane
