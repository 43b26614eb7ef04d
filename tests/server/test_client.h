#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/downloader.h"
#include "server/server.h"
#include "support/fixtures.h"

namespace tolvane::test {

// One HTTP reply as a client saw it.
struct HttpReply {
    int status = 0;  // 0: the connection closed (or timed out) without a reply
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string header(std::string_view name) const;  // first value, empty when absent
    size_t count(std::string_view name) const;
    bool has(std::string_view name) const { return count(name) > 0; }
    std::vector<std::string> values(std::string_view name) const;
};

// Writes `bytes` to a new connection and reads one reply.
HttpReply rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends a complete WebSocket upgrade request on a new connection and aborts it (RST) at
// once, without waiting for the handshake reply.
void upgradeAndReset(int port);

// One request with a proper Host header (unless `headers` names one) on a new connection.
HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

// GET over TLS, trusting only `caFile` (the server's own self-signed certificate).
HttpReply httpsGet(int port, std::string_view target, const std::string& caFile);

// A blocking WebSocket client over plain TCP or TLS, built on Beast's client.
class WsTestClient {
public:
    WsTestClient();
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Handshake on /ws. Empty `origin`: no Origin header. `caFile` non-empty: TLS.
    // Returns the HTTP status of a refused handshake, or 101.
    int connect(int port, const std::string& origin = {}, const std::string& caFile = {});

    // The next message, or nothing when the connection ended or `timeout` passed.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until a message of this "type" arrives; the messages before it are dropped.
    std::optional<std::string> readType(std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool send(std::string_view text, bool binary = false);
    void close(int code);
    // Ends the TCP connection without a close frame.
    void drop();
    // Aborts the TCP connection: the server's next write fails at once with a reset.
    void reset();
    // True when the server has ended the connection (reads fail at once, not by time-out).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Shrinks the receive buffer before connecting, so a client that never reads stalls
    // the server's writes quickly.
    void setSmallReceiveBuffer() { smallBuffer_ = true; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool smallBuffer_ = false;
};

// Options with short limits so time-out tests run fast.
ServerOptions fastOptions();

// A real server on 127.0.0.1 and a free port, with its own engine and download folder, and
// an environment without stray origins or certificates.
class TestServer {
public:
    explicit TestServer(ServerOptions options = fastOptions(), bool waitForPort = true);
    ~TestServer();

    Server& operator*() { return *server; }
    Server* operator->() { return server.get(); }

    TempDir dir;
    TempDir configDir;
    ScopedEnv appData;
    ScopedEnv xdgConfig;
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<Server> server;
    Status startError;
    int port = 0;
};

// A self-signed certificate for localhost and 127.0.0.1, made with the openssl tool.
struct GeneratedCert {
    std::string cert;
    std::string key;
};
GeneratedCert generateCert(const TempDir& dir);

}  // namespace tolvane::test
