#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/handshake_stream.h"
#include "server/http_message.h"
#include "server/server.h"

namespace tolvane {

// One upgraded connection on /ws, plain or TLS. Everything runs on the connection's strand;
// other threads reach it only through deliver() and cut(), which post to that strand.
// Writes go out one at a time from a queue (welcome, pong replies, broadcast messages); the
// broadcast waits for each of its writes, so the queue stays short. A write that cannot
// finish within the server's WebSocket write limit closes this client.
template <class Stream>
class WebSocketSession : public WebSocketClient, public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(Server& server, Stream&& stream);

    // Performs the opening handshake on `request`, then registers, welcomes and reads.
    void run(Request request);

    void deliver(BroadcastQueue::Message message, std::shared_ptr<void> ticket) override;
    void cut() override;

private:
    enum class Kind { Welcome, Pong, Broadcast };
    struct Outgoing {
        BroadcastQueue::Message message;
        Kind kind;
        std::shared_ptr<void> ticket;
    };

    void onAccept(boost::beast::error_code ec);
    void doRead();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void enqueue(Outgoing item);
    void writeNext();
    void onWrite(boost::beast::error_code ec, std::size_t bytes);
    void onWriteTimeout(std::uint64_t generation, boost::beast::error_code ec);
    void finish();
    void closeSocket();

    Server& server_;
    // No permessage-deflate: the server never offers it, so its code need not be built.
    boost::beast::websocket::stream<HandshakeStream<Stream>, false> ws_;
    // Copied once, so other threads can post here without touching the stream.
    const boost::asio::any_io_executor executor_;
    boost::asio::steady_timer writeTimer_;
    boost::beast::flat_buffer readBuffer_;
    Request request_;
    std::deque<Outgoing> queue_;
    std::uint64_t writeGeneration_ = 0;
    bool writing_ = false;
    bool timedOut_ = false;
    bool registered_ = false;
    bool closed_ = false;
    bool finished_ = false;
};

extern template class WebSocketSession<boost::beast::tcp_stream>;
extern template class WebSocketSession<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace tolvane
