#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::test {

// How the server answers one path.
struct Route {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
    std::optional<size_t> contentLength;  // announced length when it must differ from the body's
    std::chrono::milliseconds headerDelay{0};  // before the status line
    size_t pieceSize = 0;                      // body sent in pieces of this size...
    std::chrono::milliseconds pieceDelay{0};   // ...with this pause before each
    std::optional<size_t> dropAfter;           // close the connection after this many body bytes
    // Runs on the connection's thread before the status line, e.g. to hold a reply at a gate.
    std::function<void()> beforeReply;
    // The cut of dropAfter is a reset (RST) rather than an orderly close.
    bool reset = false;
    // Changes this answer by the number of the request for the path (1 for the first); runs
    // on the connection's thread before beforeReply.
    std::function<void(int nth, Route& answer)> vary;
};

// A small HTTP/1.1 server on 127.0.0.1 (any free port) for tests: keep-alive, one thread
// per connection, routes by exact path, counts requests per path and connections.
// Unknown paths get "404 Not Found". Everything stops and joins in the destructor.
class ChunkServer {
public:
    ChunkServer();
    ~ChunkServer();
    ChunkServer(const ChunkServer&) = delete;
    ChunkServer& operator=(const ChunkServer&) = delete;

    void route(const std::string& path, Route route);
    // A 200 answer with `body`.
    void serve(const std::string& path, std::string body);

    std::uint16_t port() const { return port_; }
    std::string base() const;                        // "http://127.0.0.1:<port>"
    std::string url(const std::string& path) const;  // base() + path

    int requests(const std::string& path) const;
    int totalRequests() const;
    int connections() const;

    void stop();

private:
    void acceptLoop();
    void serveConnection(int fd);
    // Sleeps unless the server stops first; false when stopping.
    bool pause(std::chrono::milliseconds d);
    bool sendAll(int fd, const char* data, size_t len);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> requests_;
    int total_ = 0;
    int connections_ = 0;
    std::vector<int> openFds_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

}  // namespace tolvane::test

#include "download/manifest.h"

namespace tolvane::test {

// Serves `content` split into chunks of `chunkSize` bytes at "/<name>/<index>" and returns
// the file's manifest entry (path `name`) listing them with their digests.
FileEntry serveChunkedFile(ChunkServer& server, const std::string& name, const std::string& content,
                           size_t chunkSize);

// The JSON form of a manifest, as a page would send it.
std::string manifestJson(const Manifest& manifest);

}  // namespace tolvane::test
