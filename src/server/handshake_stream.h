#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tolvane {

// The layer between a WebSocket stream and its connection. It passes everything through,
// except that while the opening handshake is written it drops the "Server" line that Beast
// always puts into the handshake reply: our replies carry no product banner, and Beast
// offers no way to leave that header out. Runs on the connection's strand like the rest.
template <class Next>
class HandshakeStream {
public:
    using executor_type = typename Next::executor_type;

    explicit HandshakeStream(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // Ends the filtering once the handshake reply has been written.
    void handshakeDone() { filtering_ = false; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!filtering_) return next_.async_write_some(buffers, std::forward<Handler>(handler));
        // The handshake reply is small: take it whole, write it without the line, and report
        // every byte of the original as written.
        const std::size_t size = boost::asio::buffer_size(buffers);
        auto text = std::make_shared<std::string>(size, '\0');
        boost::asio::buffer_copy(boost::asio::buffer(*text), buffers);
        dropServerLine(*text);
        return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
            [this, text, size](auto handler) {
                auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
                boost::asio::async_write(
                    next_, boost::asio::buffer(*text),
                    boost::asio::bind_executor(executor, [text, size, handler = std::move(handler)](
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

    Next next_;
    bool filtering_ = true;
};

// Closing the WebSocket tears down the layer below, as it would without this one.
template <class Next>
void teardown(boost::beast::role_type role, HandshakeStream<Next>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, HandshakeStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tolvane
