#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "download/progress.h"
#include "server/broadcast_queue.h"

namespace tolvane {

// How a run ended, as the user is told.
struct RunEnd {
    std::string productId;
    std::string version;
    std::string folder;
    bool complete = false;
    std::string cause;  // when not complete: the first failed chunk, else the run's error
    std::int64_t received = 0;  // body bytes the run's transfers received
};

// Where a run reports. A run outlives the server it was started through (Stop/Start, a new
// download folder, HTTPS) and goes on in the same engine; its messages must reach the pages
// connected to whichever server is current, so it reports here and the relay points at the
// current server's broadcast queue. It also tells one observer (the tray) of every report.
//
// Owned by the controller and shared with its servers and their runs. Any thread.
// queueMu_ guards only the queue pointer and is never held while a message is queued;
// observerMu_ is held while the observer runs, so clearing the observer waits for a call in
// progress (the observer's owner may be gone right after).
class ProgressRelay {
public:
    struct Observer {
        std::function<void(const std::string& productId, const Progress& progress)> progress;
        std::function<void(const RunEnd& end)> ended;
    };

    // Messages go to `queue` from now on.
    void attach(std::shared_ptr<BroadcastQueue> queue);
    // Forgets `queue` if it is still the current one: a stopped server's queue.
    void detach(const BroadcastQueue* queue);

    // Queues `message` for the current server's pages, waiting while that queue is full;
    // false (dropped) when no server is attached or its queue has closed.
    bool publish(std::string message);

    // What one run shares with the relay: whether the observer has heard of its end. A
    // report that falls due after the end still reaches the pages, but not the observer.
    struct Run {
        bool ended = false;  // under observerMu_
    };

    // A run's progress message and its observer call.
    void progress(Run& run, const std::string& productId, const Progress& progress);
    // A run's end, for the observer (the end message itself goes through publish).
    void ended(Run& run, const RunEnd& end);

    // Replaces the observer (empty members: none); returns once no call of the old one runs.
    void setObserver(Observer observer);

private:
    std::mutex queueMu_;
    std::shared_ptr<BroadcastQueue> queue_;
    std::mutex observerMu_;
    Observer observer_;
};

}  // namespace tolvane
