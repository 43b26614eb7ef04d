#include "server/http_session.h"

#include <type_traits>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "server/websocket_session.h"

namespace tolvane {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
Stream makeStream(tcp::socket&& socket, asio::ssl::context* tls) {
    if constexpr (kIsTls<Stream>) {
        return Stream(std::move(socket), *tls);
    } else {
        (void)tls;
        return Stream(std::move(socket));
    }
}

// The platform's reply to a request that could not be read: plain text, then close.
Response errorReply(http::status status, const char* text) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = text;
    res.prepare_payload();
    return res;
}

// Runs a handler at the one boundary where an unexpected exception (a bug, or memory
// exhaustion) is turned into a reply instead of ending the process.
Response runHandler(const Route& route, const Request& request, const HeaderEdits& edits) {
    Response res;
    try {
        res = route.handler(request);
    } catch (const std::exception& e) {
        log::printf("handler error on %s: %s", route.path.c_str(), e.what());
        res = makeReply(request, http::status::internal_server_error, "500 Internal Server Error\n");
    }
    edits.applyTo(res);
    return res;
}

}  // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Server& server, tcp::socket&& socket)
    : server_(server), stream_(makeStream<Stream>(std::move(socket), nullptr)), executor_(stream_.get_executor()) {}

template <class Stream>
HttpSession<Stream>::HttpSession(Server& server, tcp::socket&& socket, asio::ssl::context& tls)
    : server_(server), stream_(makeStream<Stream>(std::move(socket), &tls)), executor_(stream_.get_executor()) {}

template <class Stream>
HttpSession<Stream>::~HttpSession() {
    if (registered_) server_.unregisterConnection(id_);
}

template <class Stream>
void HttpSession<Stream>::run() {
    asio::dispatch(executor_, [self = this->shared_from_this()] {
        if (!self->server_.registerConnection(self, self->id_)) {
            self->closeNow();  // the server is shutting down
            return;
        }
        self->registered_ = true;
        if constexpr (kIsTls<Stream>) {
            beast::get_lowest_layer(self->stream_).expires_after(self->server_.options().readTimeout);
            self->stream_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                          beast::bind_front_handler(&HttpSession::onHandshake, self));
        } else {
            self->doRead();
        }
    });
}

template <class Stream>
void HttpSession<Stream>::onHandshake(beast::error_code ec) {
    if (ec) {
        closeNow();
        return;
    }
    doRead();
}

template <class Stream>
void HttpSession<Stream>::doRead() {
    if (shutdownRequested_) {
        close();
        return;
    }
    phase_ = Phase::Reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options().headerLimit));
    parser_->body_limit(server_.options().bodyLimit);
    // One limit for the idle wait, the headers and the body together.
    beast::get_lowest_layer(stream_).expires_after(server_.options().readTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::onHeader, this->shared_from_this()));
}

template <class Stream>
void HttpSession<Stream>::onHeader(beast::error_code ec, std::size_t) {
    if (ec) {
        onReadError(ec);
        return;
    }
    const auto& header = parser_->get();
    // Host guard, routes and origin policy need only the headers: a refused request costs
    // no body. Its unread body makes the connection useless, so the refusal closes it.
    routed_ = server_.endpoints().route(header);
    if (routed_.reply) {
        phase_ = Phase::Handling;
        beast::get_lowest_layer(stream_).expires_after(server_.options().writeTimeout);
        Response res = std::move(*routed_.reply);
        if (!parser_->is_done()) res.keep_alive(false);
        send(std::move(res));
        return;
    }
    const Route& route = *routed_.route;
    if (route.openBody && route.streamedHandler && !parser_->is_done() && parser_->content_length()) {
        bodyStream_ = route.openBody(header, *parser_->content_length());
        streamParser_.emplace(std::move(*parser_));
        parser_.reset();
        streamParser_->body_limit(server_.options().bodyLimit);
    }
    // The parser that holds the headers now.
    const http::request_header<>& head = streamParser_ ? static_cast<const http::request_header<>&>(streamParser_->get())
                                                       : parser_->get();
    const bool bodyDone = streamParser_ ? streamParser_->is_done() : parser_->is_done();
    if (!bodyDone && equalFold(head[http::field::expect], "100-continue")) {
        // Tools such as curl hold a large body back until they see this.
        auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
        http::async_write(stream_, *interim,
                          [self = this->shared_from_this(), interim](beast::error_code wec, std::size_t) {
                              if (wec) {
                                  self->closeNow();
                                  return;
                              }
                              self->readBody();
                          });
        return;
    }
    readBody();
}

template <class Stream>
void HttpSession<Stream>::readBody() {
    if (streamParser_) {
        // Up to 1 MiB per read, as below; the buffer shrinks back once the body is in.
        constexpr std::uint64_t kLargeRead = 1 << 20;
        const auto length = streamParser_->content_length();
        if (length && *length > 64 * 1024) {
            buffer_.bodyReadSize = static_cast<std::size_t>(std::min(*length, kLargeRead));
        }
        readStreamed();
        return;
    }
    if (parser_->is_done()) {
        onRead({}, 0);
        return;
    }
    // Up to 1 MiB per read for a large body; the buffer shrinks back once the body is in.
    constexpr std::uint64_t kLargeRead = 1 << 20;
    const auto length = parser_->content_length();
    if (length && *length > 64 * 1024) buffer_.bodyReadSize = static_cast<std::size_t>(std::min(*length, kLargeRead));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::onRead, this->shared_from_this()));
}

template <class Stream>
void HttpSession<Stream>::onRead(beast::error_code ec, std::size_t) {
    if (buffer_.bodyReadSize > 0) {
        buffer_.bodyReadSize = 0;
        buffer_.shrink_to_fit();
    }
    if (ec) {
        onReadError(ec);
        return;
    }
    phase_ = Phase::Handling;
    // The reply must be written within the write limit counted from here.
    beast::get_lowest_layer(stream_).expires_after(server_.options().writeTimeout);
    handle(parser_->release(), std::move(routed_));
}

// What a streamed body may hold back while its stream decodes the part before: reads go on
// into it up to this, and it goes to the stream whole, so that a stream slower than the
// connection gets fewer, larger parts rather than a pause after every read.
constexpr std::size_t kHeldPartLimit = std::size_t(2) << 20;

template <class Stream>
void HttpSession<Stream>::readStreamed() {
    if (partReading_ || phase_ != Phase::Reading) return;
    if (streamParser_->get().body().size() >= kHeldPartLimit) return;  // resumed once the part before is written
    if (streamParser_->is_done()) {
        if (!partWriting_) handleStreamed();
        return;
    }
    partReading_ = true;
    http::async_read_some(stream_, buffer_, *streamParser_,
                          beast::bind_front_handler(&HttpSession::onStreamedRead, this->shared_from_this()));
}

template <class Stream>
void HttpSession<Stream>::onStreamedRead(beast::error_code ec, std::size_t) {
    partReading_ = false;
    if (ec) {
        buffer_.bodyReadSize = 0;
        buffer_.shrink_to_fit();
        spareStorage_ = std::string();
        // A part still being written keeps its stream: the session is freed after it.
        if (!partWriting_) bodyStream_.reset();
        streamParser_.reset();
        onReadError(ec);
        return;
    }
    if (!partWriting_) writeHeldPart();
    readStreamed();
}

template <class Stream>
void HttpSession<Stream>::writeHeldPart() {
    std::string& held = streamParser_->get().body();
    if (held.empty()) return;
    std::string part = std::move(held);
    // The parser appends the next read to what it is given.
    held.clear();
    held.swap(spareStorage_);
    partWriting_ = true;
    // Decoding may take a while: off the I/O thread.
    asio::post(server_.blockingPool(), [self = this->shared_from_this(), part = std::move(part)]() mutable {
        try {
            self->bodyStream_->write(part);
        } catch (const std::exception& e) {
            log::printf("body stream error on %s: %s", self->routed_.path.c_str(), e.what());
        }
        asio::post(self->executor_, [self, used = std::move(part)]() mutable { self->onPartWritten(std::move(used)); });
    });
}

template <class Stream>
void HttpSession<Stream>::onPartWritten(std::string used) {
    partWriting_ = false;
    if (phase_ != Phase::Reading) {
        bodyStream_.reset();  // the read failed meanwhile
        return;
    }
    if (!streamParser_->is_done() && used.capacity() > spareStorage_.capacity()) {
        used.clear();
        spareStorage_ = std::move(used);
    }
    writeHeldPart();
    readStreamed();
}

template <class Stream>
void HttpSession<Stream>::handleStreamed() {
    spareStorage_ = std::string();
    if (buffer_.bodyReadSize > 0) {
        buffer_.bodyReadSize = 0;
        buffer_.shrink_to_fit();
    }
    phase_ = Phase::Handling;
    beast::get_lowest_layer(stream_).expires_after(server_.options().writeTimeout);
    auto message = streamParser_->release();
    streamParser_.reset();
    Request request(std::move(message.base()));
    asio::post(server_.blockingPool(), [self = this->shared_from_this(), request = std::move(request),
                                        routed = std::move(routed_), body = std::move(bodyStream_)]() mutable {
        Response res;
        try {
            res = routed.route->streamedHandler(request, *body);
        } catch (const std::exception& e) {
            log::printf("handler error on %s: %s", routed.route->path.c_str(), e.what());
            res = makeReply(request, http::status::internal_server_error, "500 Internal Server Error\n");
        }
        routed.edits.applyTo(res);
        body.reset();
        asio::post(self->executor_, [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
    });
}

template <class Stream>
void HttpSession<Stream>::onReadError(beast::error_code ec) {
    const bool parseError = ec.category() == http::make_error_code(http::error::bad_target).category();
    if (!parseError || ec == http::error::end_of_stream || ec == http::error::partial_message) {
        closeNow();  // the peer left, went silent past the read limit, or was cut by shutdown
        return;
    }
    phase_ = Phase::Handling;
    beast::get_lowest_layer(stream_).expires_after(server_.options().writeTimeout);
    if (ec == http::error::header_limit) {
        send(errorReply(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large"));
    } else if (ec == http::error::body_limit) {
        send(errorReply(http::status::payload_too_large, "413 Request Entity Too Large"));
    } else {
        send(errorReply(http::status::bad_request, "400 Bad Request"));
    }
}

template <class Stream>
void HttpSession<Stream>::handle(Request request, Endpoints::Routed routed) {
    const Route& route = *routed.route;
    switch (route.kind) {
        case RouteKind::Inline:
            send(runHandler(route, request, routed.edits));
            return;
        case RouteKind::Blocking:
            asio::post(server_.blockingPool(), [self = this->shared_from_this(), request = std::move(request),
                                                routed = std::move(routed)]() mutable {
                Response res = runHandler(*routed.route, request, routed.edits);
                asio::post(self->executor_, [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
            });
            return;
        case RouteKind::WebSocket:
            upgrade(std::move(request), std::move(routed));
            return;
    }
}

template <class Stream>
void HttpSession<Stream>::upgrade(Request request, Endpoints::Routed routed) {
    std::string error;
    if (auto refusal = server_.endpoints().checkWebSocketUpgrade(request, routed.path, error)) {
        log::printf("WebSocket upgrade error: %s", error.c_str());
        routed.edits.applyTo(*refusal);
        send(std::move(*refusal));
        return;
    }
    // From here on the connection is a WebSocket: the graceful shutdown no longer waits
    // for it (Stop cuts it), and the HTTP limits end with the handshake reply.
    handedOver_ = true;
    phase_ = Phase::Closed;
    server_.unregisterConnection(id_);
    registered_ = false;
    beast::get_lowest_layer(stream_).expires_never();
    std::make_shared<WebSocketSession<Stream>>(server_, std::move(stream_.next_layer()))->run(std::move(request));
}

template <class Stream>
void HttpSession<Stream>::send(Response response) {
    phase_ = Phase::Writing;
    const bool keepAlive = response.keep_alive() && !shutdownRequested_;
    response.keep_alive(keepAlive);
    response_ = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&HttpSession::onWrite, this->shared_from_this(), keepAlive));
}

template <class Stream>
void HttpSession<Stream>::onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
    response_.reset();
    if (ec) {
        closeNow();
        return;
    }
    if (!keepAlive) {
        close();
        return;
    }
    doRead();
}

template <class Stream>
void HttpSession<Stream>::close() {
    if constexpr (kIsTls<Stream>) {
        // Send close_notify, but do not wait long for the peer's.
        phase_ = Phase::Closed;
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
        stream_.next_layer().async_shutdown([self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
    } else {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        closeNow();
    }
}

template <class Stream>
void HttpSession<Stream>::closeNow() {
    phase_ = Phase::Closed;
    if (handedOver_) return;
    beast::get_lowest_layer(stream_).close();
}

template <class Stream>
void HttpSession<Stream>::shutdown() {
    asio::post(executor_, [self = this->shared_from_this()] {
        self->shutdownRequested_ = true;
        if (self->handedOver_) return;
        const bool idle = self->phase_ == Phase::Handshake ||
                          (self->phase_ == Phase::Reading && self->buffer_.size() == 0 &&
                           !(self->parser_ && self->parser_->got_some()) && !self->streamParser_);
        if (idle) self->closeNow();
        // Otherwise the reply in progress goes out with "Connection: close".
    });
}

template <class Stream>
void HttpSession<Stream>::forceClose() {
    asio::post(executor_, [self = this->shared_from_this()] { self->closeNow(); });
}

template class HttpSession<beast::tcp_stream>;
template class HttpSession<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace tolvane
