#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/steady_clock.h"

namespace tolvane {

// Schedules the resume-state saves of one run on a thread of its own, so workers never wait
// for a disk flush. A save falls due after every completed chunk; the first is made at once,
// and saves falling due within `window` of the previous one merge into one trailing save at
// the end of that window. Nothing due is ever dropped except by finish(false). While
// `immediate` is on (a paused run), due saves are made at once. Windows are measured by
// `clock`; a deadline on a clock moved by hand is noticed within one window of real time.
class ResumeSaver {
public:
    ResumeSaver(std::chrono::milliseconds window, std::function<void()> save, SteadyClock clock = realSteadyClock());
    ~ResumeSaver();
    ResumeSaver(const ResumeSaver&) = delete;
    ResumeSaver& operator=(const ResumeSaver&) = delete;

    void markDue();
    // Makes a due save now rather than at the end of its window.
    void flush();
    void setImmediate(bool on);
    // Ends the thread; with `flushDue`, a due save is made first. Idempotent.
    void finish(bool flushDue);
    // Like finish(false), but does not wait for a save under way: the destructor does.
    void abandon();

private:
    void run();
    void stop(bool flushDue);

    const std::chrono::milliseconds window_;
    const std::function<void()> save_;
    const SteadyClock clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool due_ = false;
    bool flushRequested_ = false;
    bool immediate_ = false;
    bool stop_ = false;
    bool flushOnStop_ = false;
    bool saved_ = false;
    std::chrono::steady_clock::time_point lastSave_{};
    std::thread thread_;
};

}  // namespace tolvane
