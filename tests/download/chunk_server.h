#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
    // No Content-Length: the body ends where the connection is closed.
    bool unsized = false;
    // Runs before the status line, e.g. to hold a reply at a gate. It runs on a thread of its
    // own, so a held reply holds only its own connection.
    std::function<void()> beforeReply;
    // The cut of dropAfter is a reset (RST) rather than an orderly close.
    bool reset = false;
    // Changes this answer by the number of the request for the path (1 for the first); runs
    // on the serving thread before beforeReply, so it must not block.
    std::function<void(int nth, Route& answer)> vary;
};

// A certificate chain and its key (PEM files) to serve with over TLS.
struct TlsFiles {
    std::string cert;
    std::string key;
};

// A small HTTP/1.1 server on 127.0.0.1 (any free port) for tests: keep-alive, routes by exact
// path, counts requests per path and connections. Unknown paths get "404 Not Found". One
// thread serves every connection (Asio); stop() ends every transfer and pause at once, and
// the destructor stops.
class ChunkServer {
public:
    ChunkServer();
    // On another loopback address, e.g. "::1"; throws when it cannot be bound.
    explicit ChunkServer(const std::string& address);
    // Over TLS (1.2 or 1.3, no ALPN: HTTP/1.1 only), its URLs https://; throws when the files
    // cannot be loaded.
    ChunkServer(const std::string& address, const TlsFiles& tls);
    ~ChunkServer();
    ChunkServer(const ChunkServer&) = delete;
    ChunkServer& operator=(const ChunkServer&) = delete;

    void route(const std::string& path, Route route);
    // A 200 answer with `body`.
    void serve(const std::string& path, std::string body);

    std::uint16_t port() const { return port_; }
    std::string base() const;                        // "http://127.0.0.1:<port>", "https://[::1]:<port>"
    std::string url(const std::string& path) const;  // base() + path

    int requests(const std::string& path) const;
    int totalRequests() const;
    int connections() const;

    void stop();

private:
    struct Io;  // the Asio side, touched only by the serving thread after start
    // The route for a request of `path`, counted.
    Route take(const std::string& path);
    void countConnection();
    // Runs `hook` on a thread joined by stop().
    void startHook(std::function<void()> hook);

    std::unique_ptr<Io> io_;
    std::uint16_t port_ = 0;
    std::string host_ = "127.0.0.1";  // as written in a URL
    std::string scheme_ = "http";
    std::mutex stopMu_;  // serialises stop()
    mutable std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> requests_;
    int total_ = 0;
    int connections_ = 0;
    std::thread thread_;
    std::vector<std::thread> hooks_;  // under mu_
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
