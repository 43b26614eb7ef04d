#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane {

// The server's queue of outgoing WebSocket messages (encoded JSON lines): many producers,
// one consumer (the broadcast task). A producer waits while the queue is full, so a slow
// delivery slows the producers instead of losing messages. Once closed, pushes return at
// once without queuing (a download can outlive its server), and pop drains what is left.
class BroadcastQueue {
public:
    using Message = std::shared_ptr<const std::string>;

    explicit BroadcastQueue(std::size_t capacity);
    BroadcastQueue(const BroadcastQueue&) = delete;
    BroadcastQueue& operator=(const BroadcastQueue&) = delete;

    // Waits while the queue is full. Returns false, without queuing, when the queue is or
    // becomes closed.
    bool push(std::string message);

    // Waits for the next message; empty when the queue is closed and drained.
    std::optional<Message> pop();

    // Wakes every waiting producer and the consumer. Idempotent.
    void close();

    bool closed() const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<Message> items_;
    bool closed_ = false;
};

}  // namespace tolvane
