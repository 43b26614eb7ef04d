#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/erased_io.h"

namespace tolvane {

// The layer between a WebSocket stream and its connection. It passes everything through,
// except that while the opening handshake is written it drops the "Server" line that Beast
// always puts into the handshake reply: our replies carry no product banner, and Beast
// offers no way to leave that header out. Runs on the connection's strand like the rest.
// Reads and writes reach the layer below erased, as ErasingStream passes them.
template <class Next>
class HandshakeStream : public ErasingStream<Next> {
public:
    explicit HandshakeStream(Next&& next) : ErasingStream<Next>(std::move(next)) {}

    // Ends the filtering once the handshake reply has been written.
    void handshakeDone() { filtering_ = false; }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        Next& next = this->next_layer();
        if (!filtering_) return erased_io::asyncWriteSome(next, buffers, std::forward<Handler>(handler));
        // The handshake reply is small: take it whole, write it without the line, and report
        // every byte of the original as written.
        const std::size_t size = boost::asio::buffer_size(buffers);
        auto text = std::make_shared<std::string>(size, '\0');
        boost::asio::buffer_copy(boost::asio::buffer(*text), buffers);
        dropServerLine(*text);
        return boost::asio::async_initiate<Handler, erased_io::Signature>(
            [&next, text, size](erased_io::Handler handler) {
                boost::asio::async_write(
                    next, boost::asio::buffer(*text),
                    boost::asio::bind_executor(next.get_executor(), [text, size, handler = std::move(handler)](
                                                             boost::beast::error_code ec, std::size_t) mutable {
                        std::move(handler)(ec, ec ? std::size_t{0} : size);
                    }));
            },
            handler);
    }

private:
    static void dropServerLine(std::string& text) {
        const auto start = text.find("\r\nServer:");
        if (start == std::string::npos) return;
        const auto end = text.find("\r\n", start + 2);
        if (end == std::string::npos) return;
        text.erase(start, end - start);
    }

    bool filtering_ = true;
};

// Closing the WebSocket tears down the layer below, as it would without this one.
template <class Next>
void teardown(boost::beast::role_type role, HandshakeStream<Next>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

// Its handler is erased too, or each WebSocket operation that may close would instantiate
// the TLS shutdown anew.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, HandshakeStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    boost::asio::any_completion_handler<void(boost::beast::error_code)> erased(std::forward<Handler>(handler));
    async_teardown(role, stream.next_layer(), boost::asio::bind_executor(stream.get_executor(), std::move(erased)));
}

}  // namespace tolvane
