#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvane {

// Threads that each run one piece of work, and whether that work is over, so an owner can
// join the finished ones as it goes and, at the end, tell a busy one from a finished one
// without waiting for it. Safe to use from several threads, including from the tasks.
class TaskList {
public:
    // Makes the thread of a task; tests pass one that fails as thread creation can.
    using ThreadFactory = std::function<std::jthread(std::function<void()>)>;

    explicit TaskList(ThreadFactory makeThread = {});
    // Joins every task (joinAll).
    ~TaskList();
    TaskList(const TaskList&) = delete;
    TaskList& operator=(const TaskList&) = delete;

    // Joins the tasks that have finished, then runs `work` on a new thread. Throws what the
    // thread's creation throws; `work` is then destroyed without running.
    void start(std::function<void()> work);

    // Joins the tasks that have finished.
    void reapFinished();

    // Waits until every task has finished or `deadline` has passed, and joins the finished
    // ones. True when no task is left.
    bool reapUntil(std::chrono::steady_clock::time_point deadline);

    // Joins every task, including those started meanwhile, however long they take. A task
    // whose own thread gets here (its work held the last reference to this list's owner) is
    // let go instead: a thread cannot join itself, and it touches nothing of the list after.
    void joinAll();

private:
    // Outlives the list: a task marks itself finished after its work, which may have
    // destroyed the list's owner.
    struct Shared {
        std::mutex mu;
        std::condition_variable finished;
    };
    struct Task {
        std::jthread thread;
        std::shared_ptr<bool> done;  // under Shared::mu
    };

    // Takes the finished tasks out of the list (all of them when `all`), under the lock.
    std::list<Task> takeLocked(bool all);
    static void join(std::list<Task>& tasks);

    const ThreadFactory makeThread_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::list<Task> tasks_;  // under shared_->mu
};

}  // namespace tolvane
