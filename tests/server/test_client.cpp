#include "server/test_client.h"

#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/json.h"
#include "common/strings.h"
#include "support/fixtures.h"

namespace tolvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

size_t HttpReply::count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += equalFold(k, name) ? 1 : 0;
    return n;
}

std::vector<std::string> HttpReply::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) out.push_back(v);
    }
    return out;
}

namespace {

tcp::endpoint loopback(int port) { return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}; }

// Runs the io_context until the operation started on it completes or `timeout` passes;
// on a time-out the socket is closed so the operation ends. Sync socket calls would wait
// forever: Asio polls again when a receive time-out fires.
bool runFor(asio::io_context& ioc, tcp::socket& socket, std::chrono::milliseconds timeout, const bool& done) {
    ioc.restart();
    ioc.run_for(timeout);
    if (done) return true;
    beast::error_code ignored;
    socket.close(ignored);
    ioc.restart();
    ioc.run();
    return false;
}

template <class Stream>
HttpReply readReply(asio::io_context& ioc, Stream& stream, tcp::socket& socket, std::chrono::milliseconds timeout) {
    HttpReply reply;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code ec;
    bool done = false;
    http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!runFor(ioc, socket, timeout, done) || ec) return reply;
    const auto& res = parser.get();
    reply.status = res.result_int();
    reply.body = res.body();
    for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return reply;
}

}  // namespace

HttpReply rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(loopback(port), ec);
    if (ec) return {};
    setSocketTimeouts(socket.native_handle(), timeout);
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return {};
    return readReply(ioc, socket, socket, timeout);
}

void upgradeAndReset(int port) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(loopback(port), ec);
    if (ec) return;
    const std::string request = format(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        port);
    asio::write(socket, asio::buffer(request), ec);
    // Linger on, time 0: the close resets the connection.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& [k, v] : headers) hasHost = hasHost || equalFold(k, "Host");
    if (!hasHost) text += format("Host: 127.0.0.1:%d\r\n", port);
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") text += format("Content-Length: %zu\r\n", body.size());
    text += "Connection: close\r\n\r\n";
    text += body;
    return rawExchange(port, text, std::chrono::seconds(20));
}

HttpReply httpsGet(int port, std::string_view target, const std::string& caFile) {
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(caFile);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(ioc, ctx);
    beast::error_code ec;
    stream.next_layer().connect(loopback(port), ec);
    if (ec) return {};
    setSocketTimeouts(stream.next_layer().native_handle(), std::chrono::seconds(5));
    stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {};
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, format("localhost:%d", port));
    req.keep_alive(false);
    http::write(stream, req, ec);
    if (ec) return {};
    return readReply(ioc, stream, stream.next_layer(), std::chrono::seconds(5));
}

struct WsTestClient::Impl {
    asio::io_context ioc;
    asio::ssl::context tlsContext{asio::ssl::context::tls_client};
    std::unique_ptr<websocket::stream<tcp::socket>> plain;
    std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> tls;
    beast::flat_buffer buffer;

    tcp::socket& socket() { return plain ? plain->next_layer() : tls->next_layer().next_layer(); }

    template <class F>
    auto with(F&& f) {
        if (plain) return f(*plain);
        return f(*tls);
    }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() = default;

int WsTestClient::connect(int port, const std::string& origin, const std::string& caFile) {
    beast::error_code ec;
    if (caFile.empty()) {
        impl_->plain = std::make_unique<websocket::stream<tcp::socket>>(impl_->ioc);
    } else {
        impl_->tlsContext.load_verify_file(caFile);
        impl_->tlsContext.set_verify_mode(asio::ssl::verify_peer);
        impl_->tls = std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(impl_->ioc, impl_->tlsContext);
    }
    auto& socket = impl_->socket();
    socket.open(tcp::v4());
    if (smallBuffer_) socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(loopback(port), ec);
    if (ec) return 0;
    setSocketTimeouts(socket.native_handle(), std::chrono::seconds(5));
    if (impl_->tls) {
        impl_->tls->next_layer().handshake(asio::ssl::stream_base::client, ec);
        if (ec) return 0;
    }
    websocket::response_type res;
    impl_->with([&](auto& ws) {
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        ws.handshake(res, format("127.0.0.1:%d", port), "/ws", ec);
        ws.read_message_max(0);
        return 0;
    });
    if (ec) return res.result_int() == 0 ? -1 : res.result_int();
    return 101;
}

std::optional<std::string> WsTestClient::read(std::chrono::milliseconds timeout) {
    beast::error_code ec;
    bool done = false;
    impl_->buffer.clear();
    impl_->with([&](auto& ws) {
        ws.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        return 0;
    });
    // After a time-out the connection is closed: a client reads nothing more.
    if (!runFor(impl_->ioc, impl_->socket(), timeout, done) || ec) return std::nullopt;
    return beast::buffers_to_string(impl_->buffer.data());
}

std::optional<std::string> WsTestClient::readType(std::string_view type, std::chrono::milliseconds timeout) {
    const std::string needle = "\"type\":\"" + std::string(type) + "\"";
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto message = read(std::max(left, std::chrono::milliseconds(1)));
        if (!message) return std::nullopt;
        if (message->find(needle) != std::string::npos) return message;
    }
    return std::nullopt;
}

bool WsTestClient::send(std::string_view text, bool binary) {
    beast::error_code ec;
    impl_->with([&](auto& ws) {
        ws.binary(binary);
        return ws.write(asio::buffer(text.data(), text.size()), ec);
    });
    return !ec;
}

void WsTestClient::close(int code) {
    beast::error_code ec;
    impl_->with([&](auto& ws) {
        ws.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
        return 0;
    });
}

void WsTestClient::drop() {
    beast::error_code ec;
    impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket().close(ec);
}

void WsTestClient::reset() {
    beast::error_code ec;
    impl_->socket().set_option(asio::socket_base::linger(true, 0), ec);
    impl_->socket().close(ec);
}

bool WsTestClient::closedByServer(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        if (read(timeout)) continue;  // a message still in flight
        // A time-out takes the whole wait; an end of connection returns at once.
        return std::chrono::steady_clock::now() - start < timeout;
    }
    return false;
}

ServerOptions fastOptions() {
    ServerOptions o;
    o.readTimeout = std::chrono::seconds(2);
    o.writeTimeout = std::chrono::seconds(2);
    o.webSocketWriteTimeout = std::chrono::milliseconds(700);
    o.shutdownTimeout = std::chrono::milliseconds(800);
    return o;
}

TestServer::TestServer(ServerOptions options, bool waitForPort)
    : appData("APPDATA", configDir.str().c_str()), xdgConfig("XDG_CONFIG_HOME", configDir.str().c_str()) {
    DownloaderOptions engine;
    engine.retryBase = std::chrono::milliseconds(1);  // failed chunks are tried again at once
    downloader = std::make_shared<Downloader>(dir.str(), engine);
    server = Server::NewServer(downloader, options);
    startError = server->Start(0);
    if (waitForPort) {
        waitFor([&] { return server->boundPort() != 0; });
        port = server->boundPort();
    }
}

TestServer::~TestServer() { server->Stop(); }

GeneratedCert generateCert(const TempDir& dir) {
    GeneratedCert out{(dir / "localhost.pem").string(), (dir / "localhost-key.pem").string()};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        out.key + "' -out '" + out.cert + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return out;
}

}  // namespace tolvane::test
