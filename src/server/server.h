#pragma once

#include <memory>

#include "common/error.h"
#include "download/downloader.h"

namespace tolvane {

// The loopback API around one Downloader. Built for every start of the service and
// never restarted. (The server issue fills in the rest of this class.)
class Server {
public:
    // Never fails. Loads the origin policy from the environment.
    static std::shared_ptr<Server> NewServer(std::shared_ptr<Downloader> downloader);

    // Starts the broadcast and listener tasks and returns at once, before the port is
    // bound; a bind failure is only logged. Always returns no error.
    Status Start(int port);

    // Graceful shutdown within 5 s, then WebSocket clients are cut and the broadcast
    // queue closed. Safe on a server that was never started. Call at most once.
    void Stop();
};

}  // namespace tolvane
