#include "server/broadcast_queue.h"

namespace tolvane {

BroadcastQueue::BroadcastQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool BroadcastQueue::push(std::string message) {
    auto item = std::make_shared<const std::string>(std::move(message));
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
}

std::optional<BroadcastQueue::Message> BroadcastQueue::pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Message item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
}

void BroadcastQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
}

bool BroadcastQueue::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::size_t BroadcastQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

}  // namespace tolvane
