#pragma once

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
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace tolvane
