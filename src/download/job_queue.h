#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tolvane {

// A bounded, closable first-in first-out queue: one feeder, several workers.
template <class T>
class JobQueue {
public:
    explicit JobQueue(size_t capacity) : capacity_(capacity) {}

    // Waits while full. Returns false (and drops the item) once the queue is closed.
    bool push(T item) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    // Waits while empty and open. Empty result: closed and drained.
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }

    // Jobs already queued are still handed out; nothing more is accepted.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    // Closes the queue and drops what it holds: a run that cannot go on ends its workers after
    // the jobs in their hands.
    void cancel() {
        std::lock_guard lock(mu_);
        closed_ = true;
        items_.clear();
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace tolvane
