#include "server/websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/value.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"

namespace tolvane {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;

namespace {

const char* closeCodeName(int code) {
    switch (code) {
        case 1000: return "normal";
        case 1001: return "going away";
        case 1002: return "protocol error";
        case 1003: return "unsupported data";
        case 1005: return "no status";
        case 1006: return "abnormal closure";
        case 1007: return "invalid payload data";
        case 1008: return "policy violation";
        case 1009: return "message too big";
        case 1010: return "mandatory extension";
        case 1011: return "internal server error";
        case 1015: return "TLS handshake";
        default: return "";
    }
}

// The text of a close frame received from the peer, e.g. "websocket: close 1000 (normal): bye".
std::string closeText(int code, std::string_view reason) {
    std::string text = format("websocket: close %d", code);
    if (const char* name = closeCodeName(code); *name != '\0') text += format(" (%s)", name);
    if (!reason.empty()) text += ": " + std::string(reason);
    return text;
}

std::string welcomeMessage() {
    return json::ObjectEncoder().field("message", "Connected to Tolvane Bridge").field("type", "connected").line();
}

std::string pongMessage() { return json::ObjectEncoder().field("type", "pong").line(); }

}  // namespace

template <class Stream>
WebSocketSession<Stream>::WebSocketSession(Server& server, Stream&& stream)
    : server_(server), ws_(std::move(stream)), executor_(ws_.get_executor()), writeTimer_(executor_) {}

template <class Stream>
void WebSocketSession<Stream>::run(Request request) {
    request_ = std::move(request);
    // The handshake reply is the last write under the HTTP write limit; after it the
    // connection has no time limits of its own.
    beast::get_lowest_layer(ws_).expires_after(server_.options().writeTimeout);
    ws_.async_accept(request_, beast::bind_front_handler(&WebSocketSession::onAccept, this->shared_from_this()));
}

template <class Stream>
void WebSocketSession<Stream>::onAccept(beast::error_code ec) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.next_layer().handshakeDone();
    if (ec) {
        log::printf("WebSocket upgrade error: %s", ec.message().c_str());
        closeSocket();
        return;
    }
    if (!server_.addClient(this->shared_from_this())) {
        closeSocket();  // the server is stopping
        return;
    }
    registered_ = true;
    log::line("WebSocket client connected");
    enqueue({std::make_shared<const std::string>(welcomeMessage()), Kind::Welcome, nullptr});
}

template <class Stream>
void WebSocketSession<Stream>::doRead() {
    ws_.async_read(readBuffer_, beast::bind_front_handler(&WebSocketSession::onRead, this->shared_from_this()));
}

template <class Stream>
void WebSocketSession<Stream>::onRead(beast::error_code ec, std::size_t) {
    if (ec) {
        // Only a close frame from the peer is worth a line, and not the two codes that mean
        // the page simply went away.
        if (ec == websocket::error::closed) {
            const auto& reason = ws_.reason();
            const int code = reason.code == websocket::close_code::none ? 1005 : int(reason.code);
            if (code != 1001 && code != 1006) {
                log::printf("WebSocket error: %s", closeText(code, reason.reason.c_str()).c_str());
            }
        }
        finish();
        return;
    }
    const std::string text = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    boost::json::value message;
    if (failed(json::parseFirst(text, message)) || !message.is_object()) {
        finish();
        return;
    }
    const auto& object = message.get_object();
    if (auto it = object.find("type"); it != object.end() && it->value().is_string() && it->value().get_string() == "ping") {
        // The next read starts once the pong is written, so a peer that pings without
        // reading cannot pile up replies.
        enqueue({std::make_shared<const std::string>(pongMessage()), Kind::Pong, nullptr});
        return;
    }
    doRead();
}

template <class Stream>
void WebSocketSession<Stream>::deliver(BroadcastQueue::Message message, std::shared_ptr<void> ticket) {
    asio::post(executor_, [self = this->shared_from_this(), message = std::move(message),
                                    ticket = std::move(ticket)]() mutable {
        if (self->closed_ || !self->registered_) return;
        self->enqueue({std::move(message), Kind::Broadcast, std::move(ticket)});
    });
}

template <class Stream>
void WebSocketSession<Stream>::cut() {
    asio::post(executor_, [self = this->shared_from_this()] { self->closeSocket(); });
}

template <class Stream>
void WebSocketSession<Stream>::enqueue(Outgoing item) {
    if (closed_) return;
    queue_.push_back(std::move(item));
    if (!writing_) writeNext();
}

template <class Stream>
void WebSocketSession<Stream>::writeNext() {
    if (closed_) queue_.clear();
    if (queue_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    timedOut_ = false;
    const std::uint64_t generation = ++writeGeneration_;
    writeTimer_.expires_after(server_.options().webSocketWriteTimeout);
    writeTimer_.async_wait(
        beast::bind_front_handler(&WebSocketSession::onWriteTimeout, this->shared_from_this(), generation));
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front().message),
                    beast::bind_front_handler(&WebSocketSession::onWrite, this->shared_from_this()));
}

template <class Stream>
void WebSocketSession<Stream>::onWriteTimeout(std::uint64_t generation, beast::error_code ec) {
    if (ec || generation != writeGeneration_ || !writing_) return;
    timedOut_ = true;
    closeSocket();  // aborts the write, which then reports the time-out
}

template <class Stream>
void WebSocketSession<Stream>::onWrite(beast::error_code ec, std::size_t) {
    writeTimer_.cancel();
    Outgoing done = std::move(queue_.front());
    queue_.pop_front();
    // No write is in flight any more: a close from here on must drop the whole queue,
    // not keep a front entry that is no longer being written.
    writing_ = false;
    if (ec) {
        // A write aborted because this side closed the connection (stop, a failed read) is
        // not an error of its own; a time-out is.
        const bool quiet = closed_ && !timedOut_;
        const std::string why =
            timedOut_ ? format("write timed out after %lld ms",
                               static_cast<long long>(server_.options().webSocketWriteTimeout.count()))
                      : ec.message();
        switch (done.kind) {
            case Kind::Welcome:
                if (!quiet) log::printf("WebSocket initial write error: %s", why.c_str());
                server_.removeClient(this);
                finished_ = true;
                closeSocket();
                break;
            case Kind::Pong:
                if (!quiet) log::printf("WebSocket pong write error: %s", why.c_str());
                finish();
                break;
            case Kind::Broadcast:
                // The read then fails and finishes the connection.
                if (!quiet) log::printf("WebSocket write error: %s", why.c_str());
                closeSocket();
                break;
        }
    } else if (done.kind != Kind::Broadcast) {
        doRead();  // after the welcome: the first read; after a pong: the next one
    }
    done.ticket.reset();
    writeNext();
}

template <class Stream>
void WebSocketSession<Stream>::finish() {
    if (finished_) return;
    finished_ = true;
    server_.removeClient(this);
    log::line("WebSocket client disconnected");
    closeSocket();
}

template <class Stream>
void WebSocketSession<Stream>::closeSocket() {
    if (closed_) return;
    closed_ = true;
    writeTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    // Queued writes that never started release their tickets now; the one in flight (if
    // any) is aborted and released by its handler.
    if (writing_ && !queue_.empty()) {
        queue_.erase(std::next(queue_.begin()), queue_.end());
    } else {
        queue_.clear();
    }
}

template class WebSocketSession<beast::tcp_stream>;
template class WebSocketSession<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace tolvane
