#include "app/instance_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include "platform/peer_user.h"

namespace tolvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool isBridgeHealth(const std::string& body) {
    boost::system::error_code ec;
    const boost::json::value reply = boost::json::parse(body, ec);
    if (ec || !reply.is_object()) return false;
    const auto* status = reply.as_object().if_contains("status");
    const auto* version = reply.as_object().if_contains("version");
    return status && status->is_string() && status->as_string() == "healthy" && version && version->is_string() &&
           !version->as_string().empty();
}

// Asked once the reply is in, while the connection is still open: the socket at the other
// end is then one the answering program has accepted, and owns. (Before its accept, and
// after its close, no program owns it.)
bool answeredByThisUser(tcp::socket& socket) {
    return platform::loopbackTrustedForDevelopment() ||
           platform::peerUserOf(socket.native_handle()) == platform::PeerUser::same;
}

// One GET /health over a connected stream. Asynchronous, because only asynchronous
// operations keep the stream's time limit: a peer that accepts and never answers must not
// hold the program's start.
template <class Stream>
struct HealthExchange {
    Stream& stream;
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    std::string body;  // of a 200 reply

    explicit HealthExchange(Stream& s) : stream(s) {
        request.set(http::field::host, "127.0.0.1");
        // Kept alive, so the answering program still holds its end when it is looked up.
        parser.body_limit(64 * 1024);
    }
    void start() {
        http::async_write(stream, request, [this](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream, buffer, parser, [this](boost::system::error_code rec, std::size_t) {
                if (!rec && parser.get().result() == http::status::ok) body = parser.get().body();
            });
        });
    }
};

}  // namespace

bool bridgeAnswersOn(int port, std::chrono::milliseconds limit) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        boost::system::error_code ec;
        stream.expires_after(limit);
        stream.connect(endpoint, ec);
        if (ec) return false;  // nothing listens: the usual case, answered at once
        HealthExchange<beast::tcp_stream> exchange(stream);
        exchange.start();
        ioc.run();
        // Another user's bridge, or a program posing as one, is no reason to leave: this
        // user's start then fails on the port and says so.
        if (isBridgeHealth(exchange.body)) return answeredByThisUser(stream.socket());
    }
    // A bridge that found a certificate serves HTTPS only. Its identity is in the reply,
    // so the certificate is not checked.
    asio::io_context ioc;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).expires_after(limit);
    beast::get_lowest_layer(stream).connect(endpoint, ec);
    if (ec) return false;
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    HealthExchange<beast::ssl_stream<beast::tcp_stream>> exchange(stream);
    stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code hec) {
        if (!hec) exchange.start();
    });
    ioc.run();
    return isBridgeHealth(exchange.body) && answeredByThisUser(beast::get_lowest_layer(stream).socket());
}

}  // namespace tolvane
