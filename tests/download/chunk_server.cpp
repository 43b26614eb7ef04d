/*
 * Runs an HTTP/1.1 server inside the test process, answering as scripted by the test, then builds
 * served chunk files and manifests on top of it. An accept loop spawns one coroutine per
 * connection, and all of them run on a single thread; each reads a request head, gets its own copy
 * of the route from take() and writes the reply from that copy. Routes, counters and hook threads
 * are shared with the test's threads and guarded by mu_. Construction binds the port before the
 * thread starts, and stop() ends that thread before it destroys the Asio state.
 */
#include "download/chunk_server.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvane::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Waits `d`; an error (the server stopping) ends the connection's coroutine by exception.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    // Without a delay no timer is made, so plain routes run straight through.
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

struct ChunkServer::Io {
    explicit Io(ChunkServer& owner) : server(owner) {}

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            socket.set_option(tcp::no_delay(true));
            // Counted before any TLS handshake, so a connection whose handshake fails is included.
            server.countConnection();
            // A connection ends by an exception (closed by the peer, or the server stopping).
            if (tls) {
                // Spawned rather than awaited, so the loop goes back to accepting while this
                // connection is served.
                asio::co_spawn(ioc, serveTls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
            }
        }
    }

    // The stream lives in this coroutine's frame, and serve() only borrows it; awaiting serve()
    // here keeps it alive until the connection ends.
    asio::awaitable<void> serveTls(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream);
    }

    // Holds the socket by value for as long as the template overload uses it by reference. The
    // explicit template argument is what selects that overload instead of this one.
    asio::awaitable<void> serve(tcp::socket socket) { co_await serve<tcp::socket>(socket); }

    template <class Stream>
    asio::awaitable<void> serve(Stream& socket) {
        // Kept across requests: a read may bring in bytes beyond the current head, and these begin
        // the next one.
        std::string buffer;
        for (;;) {
            const size_t end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                               asio::use_awaitable);
            // `end` counts the blank line too, so 4 bytes are cut. A request of "GET /a HTTP/1.1"
            // and no headers gives end = 19 and a head of 15 characters.
            const std::string head = buffer.substr(0, end - 4);
            buffer.erase(0, end);
            // "GET /path HTTP/1.1"
            const auto sp1 = head.find(' ');
            const auto sp2 = head.find(' ', sp1 + 1);
            // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the path is substr(4, 2), "/a". The
            // method is not looked at, and a query string counts as part of the path.
            const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);

            const Route r = server.take(path);
            if (r.beforeReply) {
                // Shared with the hook's thread because that thread can outlive this coroutine:
                // stop() destroys the coroutines first and joins the hooks afterwards. Polling the
                // flag through pause() leaves the serving thread free for other connections.
                auto done = std::make_shared<std::atomic<bool>>(false);
                server.startHook([hook = r.beforeReply, done] {
                    hook();
                    done->store(true);
                });
                while (!done->load()) co_await pause(std::chrono::milliseconds(2));
            }
            co_await pause(r.headerDelay);
            std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
            if (!r.unsized) {
                out += "Content-Length: " + std::to_string(r.contentLength.value_or(r.body.size())) + "\r\n";
            }
            for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
            out += "\r\n";
            co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);

            size_t toSend = r.body.size();
            // A dropAfter beyond the body's size sends the whole body, but the connection is still
            // closed afterwards.
            if (r.dropAfter) toSend = std::min(toSend, *r.dropAfter);
            // Without a pieceSize the body is one piece, with one pieceDelay before it. A
            // 100000-byte body in pieces of 1000 with 100 ms each takes at least 10 seconds.
            const size_t piece = r.pieceSize > 0 ? r.pieceSize : std::max<size_t>(toSend, 1);
            for (size_t sent = 0; sent < toSend;) {
                co_await pause(r.pieceDelay);
                const size_t n = std::min(piece, toSend - sent);
                co_await asio::async_write(socket, asio::buffer(r.body.data() + sent, n), asio::use_awaitable);
                sent += n;
            }
            if (r.dropAfter && r.reset) {
                // A zero linger makes the close a reset (RST) instead of an orderly FIN.
                socket.lowest_layer().set_option(asio::socket_base::linger(true, 0));
                // lowest_layer() is the TCP socket for both kinds of stream, so over TLS the
                // connection is cut without a closing TLS alert.
                socket.lowest_layer().close();
                co_return;
            }
            // A cut body or a wrong announced length leaves the connection unusable.
            if (r.dropAfter || r.contentLength || r.unsized) co_return;
        }
    }

    ChunkServer& server;
    std::optional<asio::ssl::context> tls;  // outlives the connections the io_context holds
    asio::io_context ioc;
    // Built from ioc, so it has to be declared after it.
    tcp::acceptor acceptor{ioc};
};

ChunkServer::ChunkServer() : ChunkServer("127.0.0.1") {}

ChunkServer::ChunkServer(const std::string& address) : ChunkServer(address, TlsFiles{}) {}

ChunkServer::ChunkServer(const std::string& address, const TlsFiles& tls) : io_(std::make_unique<Io>(*this)) {
    // An empty cert means plain HTTP; the two shorter constructors get here that way.
    if (!tls.cert.empty()) {
        io_->tls.emplace(asio::ssl::context::tls_server);
        io_->tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        io_->tls->use_certificate_chain_file(tls.cert);
        io_->tls->use_private_key_file(tls.key, asio::ssl::context::pem);
        scheme_ = "https";
    }
    const tcp::endpoint loopback(asio::ip::make_address(address), 0);
    if (loopback.address().is_v6()) host_ = "[" + address + "]";
    io_->acceptor.open(loopback.protocol());
    io_->acceptor.bind(loopback);
    io_->acceptor.listen(64);
    // Port 0 was asked for, so the system's choice is known only after bind.
    port_ = io_->acceptor.local_endpoint().port();
    asio::co_spawn(io_->ioc, io_->accept(), asio::detached);
    // Started last: the port, host and scheme are set by then and need no lock. The raw pointer
    // stays valid because stop() joins the thread before it resets io_.
    thread_ = std::thread([io = io_.get()] { io->ioc.run(); });
}

ChunkServer::~ChunkServer() { stop(); }

// Can be called repeatedly: once the thread is joined, later calls return early, and a concurrent
// caller waits on stopMu_ until the first is done. Counters and URLs remain readable afterwards.
void ChunkServer::stop() {
    std::lock_guard lock(stopMu_);
    if (!thread_.joinable()) return;
    // Every pending accept, read, write and pause is abandoned; the coroutines and their
    // sockets go with the io_context.
    io_->ioc.stop();
    thread_.join();
    io_.reset();
    // Collected after the serving thread has ended, since it is the one that adds hooks. They are
    // joined outside mu_, so a hook that calls requests() or route() can still finish.
    std::vector<std::thread> hooks;
    {
        std::lock_guard lock(mu_);
        hooks.swap(hooks_);
    }
    // A hook still held at its gate is the test's to open.
    for (auto& hook : hooks) hook.join();
}

// Replaces an earlier route for the path; a reply already under way keeps the copy it took.
void ChunkServer::route(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
}

void ChunkServer::serve(const std::string& path, std::string body) {
    Route r;
    r.body = std::move(body);
    route(path, std::move(r));
}

std::string ChunkServer::base() const { return scheme_ + "://" + host_ + ":" + std::to_string(port_); }
std::string ChunkServer::url(const std::string& path) const { return base() + path; }

int ChunkServer::requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

int ChunkServer::totalRequests() const {
    std::lock_guard lock(mu_);
    return total_;
}

int ChunkServer::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

// Unrouted paths are counted as well. The route is copied under the lock, so route() may replace
// it meanwhile.
Route ChunkServer::take(const std::string& path) {
    Route r;
    int nth = 0;
    {
        std::lock_guard lock(mu_);
        nth = ++requests_[path];
        ++total_;
        if (const auto it = routes_.find(path); it != routes_.end()) {
            r = it->second;
        } else {
            r.status = 404;
            r.reason = "Not Found";
            r.body = "404 page not found\n";
        }
    }
    // Called without mu_, so it may use the server's own methods; its changes affect this one
    // answer, not the stored route.
    if (r.vary) r.vary(nth, r);
    return r;
}

void ChunkServer::startHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_.emplace_back(std::move(hook));
}

void ChunkServer::countConnection() {
    std::lock_guard lock(mu_);
    ++connections_;
}

}  // namespace tolvane::test

#include "common/json.h"
#include "support/fixtures.h"

namespace tolvane::test {

// Content of 10 bytes with chunkSize 4 gives chunks at 0, 4 and 8 with lengths 4, 4 and 2. Empty
// content gives an entry without chunks. chunkSize must be above zero, as it is what moves the
// offset on.
FileEntry serveChunkedFile(ChunkServer& server, const std::string& name, const std::string& content,
                           size_t chunkSize) {
    FileEntry file;
    file.Path = name;
    file.Size = static_cast<std::int64_t>(content.size());
    file.Sha256 = sha256Hex(content);
    for (size_t off = 0, i = 0; off < content.size(); off += chunkSize, ++i) {
        const std::string piece = content.substr(off, chunkSize);
        const std::string path = "/" + name + "/" + std::to_string(i);
        server.serve(path, piece);
        file.Chunks.push_back(ChunkEntry{static_cast<std::int64_t>(off), static_cast<std::int64_t>(piece.size()),
                                         sha256Hex(piece), server.url(path)});
    }
    return file;
}

// Builds the arrays from the inside out: each file's chunk objects are joined first, then put into
// the file's object as a bracketed list. A manifest without files gets "[]".
std::string manifestJson(const Manifest& m) {
    std::string files;
    for (const auto& f : m.Files) {
        std::string chunks;
        for (const auto& c : f.Chunks) {
            if (!chunks.empty()) chunks += ',';
            chunks += json::ObjectEncoder()
                          .field("off", c.Off)
                          .field("len", c.Len)
                          .field("sha256", c.Sha256)
                          .field("url", c.Url)
                          .str();
        }
        if (!files.empty()) files += ',';
        files += json::ObjectEncoder()
                     .field("path", f.Path)
                     .field("size", f.Size)
                     .field("sha256", f.Sha256)
                     .raw("chunks", "[" + chunks + "]")
                     .str();
    }
    return json::ObjectEncoder()
        .field("productId", m.ProductId)
        .field("version", m.Version)
        .field("vendorId", m.VendorId)
        .field("productHash", m.ProductHash)
        .raw("files", "[" + files + "]")
        .str();
}

}  // namespace tolvane::test
