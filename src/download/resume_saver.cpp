#include "download/resume_saver.h"

namespace tolvane {

ResumeSaver::ResumeSaver(std::chrono::milliseconds window, std::function<void()> save, SteadyClock clock)
    : window_(window), save_(std::move(save)), clock_(std::move(clock)) {
    thread_ = std::thread([this] { run(); });
}

ResumeSaver::~ResumeSaver() { finish(false); }

void ResumeSaver::markDue() {
    std::lock_guard lock(mu_);
    // Already due: the thread looks at it by itself when its window ends. Waking it for every
    // chunk of a fast run would cost a wake-up and a context switch each.
    if (due_) return;
    due_ = true;
    cv_.notify_one();
}

void ResumeSaver::flush() {
    std::lock_guard lock(mu_);
    flushRequested_ = true;
    cv_.notify_one();
}

void ResumeSaver::setImmediate(bool on) {
    std::lock_guard lock(mu_);
    immediate_ = on;
    if (on) flushRequested_ = true;
    cv_.notify_one();
}

void ResumeSaver::finish(bool flushDue) {
    stop(flushDue);
    if (thread_.joinable()) thread_.join();
}

void ResumeSaver::abandon() { stop(false); }

void ResumeSaver::stop(bool flushDue) {
    std::lock_guard lock(mu_);
    if (!stop_) {
        stop_ = true;
        flushOnStop_ = flushDue;
    }
    cv_.notify_one();
}

void ResumeSaver::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stop_) {
            if (flushOnStop_ && due_) {
                due_ = false;
                lock.unlock();
                save_();
            }
            return;
        }
        if (!due_) {
            flushRequested_ = false;
            cv_.wait(lock);
            continue;
        }
        const auto now = clock_();
        const auto deadline = lastSave_ + window_;
        if (!saved_ || immediate_ || flushRequested_ || now >= deadline) {
            due_ = false;
            flushRequested_ = false;
            saved_ = true;
            lastSave_ = now;
            lock.unlock();
            save_();  // copies the table itself: it is never older than what fell due
            lock.lock();
            continue;
        }
        // The wait itself runs on the real clock, however `clock_` is moved.
        cv_.wait_until(lock, std::chrono::steady_clock::now() + (deadline - now));
    }
}

}  // namespace tolvane
