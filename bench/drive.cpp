// Drives a running tolvane-bridge the way the store's page does: opens the WebSocket, posts the
// download request, and follows the pushed messages until the run ends. Prints one line,
//   <seconds from the POST to the final message> <final type> <progress messages seen>
//   <seconds from the POST's first byte to its reply> <the POST's first byte, in seconds since 1970>
// and exits 0 when the run completed, 1 when it ended in an error (the text from GET /progress
// goes to stderr), 2 on a usage or connection failure.
//
//   tolvane-drive <port> <request.json> [timeout seconds, default 600]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

http::response<http::string_body> request(asio::io_context& io, const std::string& port, http::verb verb,
                                          const std::string& target, std::string body) {
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + port);
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s <port> <request.json> [timeout seconds]\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    const int timeoutSeconds = argc == 4 ? std::atoi(argv[3]) : 600;
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        beast::websocket::stream<beast::tcp_stream> ws(io);
        beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", port));
        ws.handshake("127.0.0.1:" + port, "/ws");
        beast::flat_buffer buffer;
        ws.read(buffer);  // the welcome: from here on, every broadcast reaches us
        buffer.clear();

        // The wall clock too, so a server's own log lines can be set against the POST.
        const double startEpoch =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const auto start = std::chrono::steady_clock::now();
        auto res = request(io, port, http::verb::post, "/download", std::move(body));
        const double replySeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (res.result() != http::status::ok) {
            std::fprintf(stderr, "POST /download: HTTP %u: %s\n", res.result_int(), res.body().c_str());
            return 2;
        }

        long progressMessages = 0;
        std::string type;
        // The run's own messages can't be told from another run's; the bench starts one at a time.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(timeoutSeconds));
        while (type != "complete" && type != "error") {
            ws.read(buffer);
            const auto value = boost::json::parse(beast::buffers_to_string(buffer.data()));
            buffer.clear();
            const auto* t = value.is_object() ? value.as_object().if_contains("type") : nullptr;
            type = t && t->is_string() ? std::string(t->get_string()) : "";
            if (type == "progress") ++progressMessages;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f %s %ld %.3f %.4f\n", seconds, type.c_str(), progressMessages, replySeconds, startEpoch);
        ws.close(beast::websocket::close_code::normal);
        if (type == "error") {
            std::fprintf(stderr, "%s", request(io, port, http::verb::get, "/progress", "").body().c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane-drive: %s\n", e.what());
        return 2;
    }
}
