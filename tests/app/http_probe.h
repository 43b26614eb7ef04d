#pragma once

#include <array>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace tolvane::test {

// A loopback port that was free a moment ago.
inline int freePort() {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

// The whole response to `request`, or empty when nothing answers.
inline std::string httpExchange(int port, const std::string& request) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    std::string response;
    if (ec) return response;
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return response;
    std::array<char, 4096> buffer{};
    for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        response.append(buffer.data(), n);
        if (ec) break;
    }
    return response;
}

// The whole response to GET `path`, or empty when nothing answers.
inline std::string httpGet(int port, const std::string& path) {
    return httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The whole response to POST `path` with a JSON `body`, or empty when nothing answers.
inline std::string httpPostJson(int port, const std::string& path, const std::string& body) {
    return httpExchange(port, "POST " + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace tolvane::test
