#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvane {

// Opens once, for good; wait() returns once it is open. A mutex and a condition variable
// rather than std::latch: under Wine a latch's wait was seen to hang after its count had
// reached zero (in two of three runs of one test), and what waits here must never be stuck.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    // Whether `n` threads wait at the closed gate within `timeout`: lets a test hold work in
    // the middle without guessing how long it takes to get there.
    bool waitForWaiters(int n, std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace tolvane
