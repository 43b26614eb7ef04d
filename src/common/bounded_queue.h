#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace tolvane {

// A bounded first-in first-out queue between threads. A producer waits while it is full, so a
// slow consumer slows the producers instead of losing items.
//
// A producer that waits on a full queue is woken once it has fallen to `refillAt` items, by
// default as soon as there is room. A lower mark lets a producer that can fill the queue at
// once do it in one go: woken for every item, it would take a consumer's CPU (and a context
// switch both ways) per item handed out.
//
// Verbs, here and for everything that runs: "close" means no more input (what is queued still
// drains, and a waiting producer returns at once), "stop" means end now. closeAndDrop is close
// plus dropping what is queued.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity, std::size_t refillAt = std::numeric_limits<std::size_t>::max())
        : capacity_(capacity == 0 ? 1 : capacity), refillAt_(refillAt < capacity_ ? refillAt : capacity_ - 1) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits while full. Returns false, without queuing, when the queue is or becomes closed.
    bool push(T item) {
        std::unique_lock lock(mu_);
        ++waitingProducers_;
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        --waitingProducers_;
        if (closed_) return false;
        items_.push_back(std::move(item));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Waits while empty and open. Empty result: closed and drained.
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return takeFront(lock);
    }

    // What pop would hand out now, without waiting. Empty result: nothing queued right now.
    std::optional<T> tryPop() {
        std::unique_lock lock(mu_);
        return takeFront(lock);
    }

    // Nothing more is accepted; what is queued is still handed out. Wakes every waiting
    // producer and consumer. Idempotent.
    void close() { closeKeeping(true); }

    // Like close, and drops what the queue holds: consumers end after the items in their hands.
    void closeAndDrop() { closeKeeping(false); }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }
    // Producers inside push right now (waiting for room, or about to queue): lets a test see a
    // producer blocked on a full queue without guessing how long that takes.
    std::size_t waitingProducers() const {
        std::lock_guard lock(mu_);
        return waitingProducers_;
    }

private:
    // Hands out the front item, if any, and lets a waiting producer in once the lock is gone
    // (when the queue is down to the refill mark).
    std::optional<T> takeFront(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        const bool refill = waitingProducers_ > 0 && items_.size() <= refillAt_;
        lock.unlock();
        if (refill) notFull_.notify_one();
        return item;
    }

    void closeKeeping(bool keep) {
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            if (!keep) dropped.swap(items_);
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    const std::size_t capacity_;
    const std::size_t refillAt_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
    bool closed_ = false;
    std::size_t waitingProducers_ = 0;
};

}  // namespace tolvane
