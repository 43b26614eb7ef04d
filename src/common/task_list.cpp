#include "common/task_list.h"

#include <utility>

namespace tolvane {

TaskList::TaskList(ThreadFactory makeThread) : makeThread_(std::move(makeThread)) {}

TaskList::~TaskList() { joinAll(); }

void TaskList::start(std::function<void()> work) {
    reapFinished();
    auto done = std::make_shared<bool>(false);
    std::function<void()> body = [work = std::move(work), shared = shared_, done]() mutable {
        work();
        work = nullptr;  // what it holds goes before the task counts as finished
        {
            std::lock_guard lock(shared->mu);
            *done = true;
        }
        shared->finished.notify_all();
    };
    std::jthread thread = makeThread_ ? makeThread_(std::move(body)) : std::jthread(std::move(body));
    std::lock_guard lock(shared_->mu);
    tasks_.push_back({std::move(thread), std::move(done)});
}

std::list<TaskList::Task> TaskList::takeLocked(bool all) {
    std::list<Task> taken;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        const auto next = std::next(it);
        if (all || *it->done) taken.splice(taken.end(), tasks_, it);
        it = next;
    }
    return taken;
}

void TaskList::join(std::list<Task>& tasks) {
    for (Task& task : tasks) {
        if (!task.thread.joinable()) continue;
        if (task.thread.get_id() == std::this_thread::get_id()) {
            task.thread.detach();
        } else {
            task.thread.join();
        }
    }
    tasks.clear();
}

void TaskList::reapFinished() {
    std::list<Task> finished;
    {
        std::lock_guard lock(shared_->mu);
        finished = takeLocked(false);
    }
    join(finished);
}

bool TaskList::reapUntil(std::chrono::steady_clock::time_point deadline) {
    std::list<Task> finished;
    bool empty = false;
    {
        std::unique_lock lock(shared_->mu);
        auto allDone = [&] {
            for (const Task& task : tasks_) {
                if (!*task.done) return false;
            }
            return true;
        };
        shared_->finished.wait_until(lock, deadline, allDone);
        finished = takeLocked(false);
        empty = tasks_.empty();
    }
    join(finished);
    return empty;
}

void TaskList::joinAll() {
    for (;;) {
        std::list<Task> all;
        {
            std::lock_guard lock(shared_->mu);
            all = takeLocked(true);
        }
        if (all.empty()) return;
        join(all);
    }
}

}  // namespace tolvane
