#pragma once

#include <memory>
#include <string>

#include "common/bounded_queue.h"

namespace tolvane {

// The server's queue of outgoing WebSocket messages (encoded JSON lines): many producers,
// one consumer (the broadcast task). Once closed, pushes return at once without queuing (a
// download can outlive its server), and pop drains what is left. Messages are shared, since
// every client's write holds the same one.
class BroadcastQueue : public BoundedQueue<std::shared_ptr<const std::string>> {
public:
    using Message = std::shared_ptr<const std::string>;
    using BoundedQueue::BoundedQueue;

    bool push(std::string message) { return BoundedQueue::push(std::make_shared<const std::string>(std::move(message))); }
};

}  // namespace tolvane
