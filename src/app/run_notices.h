#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/steady_clock.h"
#include "server/progress_relay.h"

namespace tolvane {

// A text that came with a download request (product id, version, a failure that quotes a
// URL), fit to show the user: control characters (C0, DEL, C1 and the bidirectional
// overrides) removed, invalid UTF-8 replaced, cut to `limit` characters.
std::string requestTextForUser(std::string_view text, std::size_t limit = 64);

// The notifications at the end of downloads. Any local program can start downloads, so what
// reaches the user's desktop is bounded here: a run that received nothing (an empty manifest,
// a refused one, everything already on disk) is not told of; ends within `window` of the last
// notification are merged into one, shown when that window has passed ("3 downloads are
// ready"); one notification is shown at a time, by a thread of this object that waits for it;
// and texts from the request are cleaned (requestTextForUser).
//
// Any thread may call ended(). `mu_` guards the pending ends and the times; `show` runs with
// no lock held.
class RunNotices {
public:
    // Shows one notification and returns once it is gone (or its program has ended).
    using Show = std::function<void(const std::string& title, const std::string& message)>;

    explicit RunNotices(Show show, SteadyClock clock = realSteadyClock(),
                        std::chrono::milliseconds window = std::chrono::seconds(10));
    // finish(), then waits for a notification being shown.
    ~RunNotices();
    RunNotices(const RunNotices&) = delete;
    RunNotices& operator=(const RunNotices&) = delete;

    void ended(const RunEnd& end);

    // A clock moved by hand: the time is looked at again now.
    void clockMoved();

    // Shows nothing more (pending ends are dropped). True when no notification is being
    // shown by `deadline`; the thread is then joined.
    bool finish(std::chrono::steady_clock::time_point deadline);

private:
    void run();
    // The one notification for these ends.
    static std::pair<std::string, std::string> compose(const std::vector<RunEnd>& ends);

    const Show show_;
    const SteadyClock clock_;
    const std::chrono::milliseconds window_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RunEnd> pending_;
    std::optional<std::chrono::steady_clock::time_point> lastShown_;
    bool showing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tolvane
