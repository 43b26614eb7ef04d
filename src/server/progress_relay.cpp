#include "server/progress_relay.h"

#include "server/download_messages.h"

namespace tolvane {

void ProgressRelay::attach(std::shared_ptr<BroadcastQueue> queue) {
    std::lock_guard lock(queueMu_);
    queue_ = std::move(queue);
}

void ProgressRelay::detach(const BroadcastQueue* queue) {
    std::lock_guard lock(queueMu_);
    if (queue_.get() == queue) queue_.reset();
}

bool ProgressRelay::publish(std::string message) {
    std::shared_ptr<BroadcastQueue> queue;
    {
        std::lock_guard lock(queueMu_);
        queue = queue_;
    }
    // A full queue waits outside the lock: a restart must not wait for a slow page.
    return queue && queue->push(std::move(message));
}

void ProgressRelay::progress(Run& run, const std::string& productId, const Progress& p) {
    publish(encodeJson(ProgressUpdate::fromProgress(p)));
    std::lock_guard lock(observerMu_);
    if (!run.ended && observer_.progress) observer_.progress(productId, p);
}

void ProgressRelay::ended(Run& run, const RunEnd& end) {
    std::lock_guard lock(observerMu_);
    run.ended = true;
    if (observer_.ended) observer_.ended(end);
}

void ProgressRelay::setObserver(Observer observer) {
    std::lock_guard lock(observerMu_);
    observer_ = std::move(observer);
}

}  // namespace tolvane
