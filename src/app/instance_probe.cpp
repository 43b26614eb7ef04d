#include "app/instance_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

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

// The body of a 200 reply to GET /health on a connected stream, or empty.
template <class Stream>
std::string getHealth(Stream& stream) {
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "close");
    boost::system::error_code ec;
    http::write(stream, request, ec);
    if (ec) return {};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec || parser.get().result() != http::status::ok) return {};
    return parser.get().body();
}

}  // namespace

bool bridgeAnswersOn(int port, std::chrono::milliseconds limit) {
    asio::io_context ioc;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    {
        beast::tcp_stream stream(ioc);
        stream.expires_after(limit);
        stream.connect(endpoint, ec);
        if (ec) return false;  // nothing listens: the usual case, answered at once
        if (isBridgeHealth(getHealth(stream))) return true;
    }
    // A bridge that found a certificate serves HTTPS only. Its identity is in the reply,
    // so the certificate is not checked.
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
    beast::get_lowest_layer(stream).expires_after(limit);
    beast::get_lowest_layer(stream).connect(endpoint, ec);
    if (ec) return false;
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return false;
    return isBridgeHealth(getHealth(stream));
}

}  // namespace tolvane
