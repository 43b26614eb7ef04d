#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/erased_io.h"
#include "server/http_message.h"
#include "server/server.h"

namespace tolvane {

// A session's read buffer. Beast asks for no more than the buffer's free capacity in one read
// (512 bytes once the parser has consumed what came), so a body of megabytes would arrive in
// tens of thousands of reads, each a trip through the I/O threads. While a large body is read,
// reads ask for up to `bodyReadSize` instead.
class ReadBuffer : public boost::beast::flat_buffer {
public:
    std::size_t bodyReadSize = 0;  // 0: Beast's own choice
};

// Found by Beast through argument-dependent lookup, in place of its default.
inline std::size_t read_size_helper(ReadBuffer& buffer, std::size_t maxSize) {
    const std::size_t room = buffer.max_size() - buffer.size();
    if (buffer.bodyReadSize > 0) return std::min(buffer.bodyReadSize, room);
    return std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()), std::min(maxSize, room));
}

// A body type that keeps only what arrived since it was last taken: the parts of a body that
// a route decodes while it arrives.
struct BodyPartsBody {
    using value_type = std::string;
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            // Appended, not resized and then overwritten: a part of a megabyte was cleared first.
            // Reads may pile up in one part (see HttpSession::readStreamed): room grows by doubling.
            const std::size_t needed = body_.size() + boost::beast::buffer_bytes(buffers);
            if (needed > body_.capacity()) body_.reserve(std::max(needed, 2 * body_.capacity()));
            std::size_t n = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// One accepted HTTP/1.1 connection, plain or TLS, on its own strand. Reads a request under
// the read limit, runs it through the server (handlers that may wait go to the server's
// blocking pool and the reply comes back to this strand), writes the reply under the write
// limit, and keeps the connection alive as the request asks. A request for /ws that passes
// the upgrade checks hands the stream over to a WebSocket session.
template <class Stream>
class HttpSession : public HttpConnection, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Server& server, boost::asio::ip::tcp::socket&& socket);
    HttpSession(Server& server, boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls);
    ~HttpSession() override;

    void run();

    void shutdown() override;
    void forceClose() override;

private:
    enum class Phase { Handshake, Reading, Handling, Writing, Closed };

    void onHandshake(boost::beast::error_code ec);
    void doRead();
    void onHeader(boost::beast::error_code ec, std::size_t bytes);
    void readBody();
    // The body of a route that takes it as it arrives (Route::openBody): what has arrived goes
    // to the route's stream on the blocking pool, in order, one part at a time; while the stream
    // decodes a part, reading goes on into the next until that holds kHeldPartLimit bytes.
    void readStreamed();
    void onStreamedRead(boost::beast::error_code ec, std::size_t bytes);
    void writeHeldPart();
    void onPartWritten(std::string used);
    void handleStreamed();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void onReadError(boost::beast::error_code ec);
    void handle(Request request, Endpoints::Routed routed);
    void upgrade(Request request, Endpoints::Routed routed);
    void send(Response response);
    void onWrite(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
    void close();
    void closeNow();

    Server& server_;
    ErasingStream<Stream> stream_;
    // Kept apart from the stream, which is moved away on upgrade.
    const boost::asio::any_io_executor executor_;
    ReadBuffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    // In place of parser_ once the headers are in, for a body taken as it arrives.
    std::optional<boost::beast::http::request_parser<BodyPartsBody>> streamParser_;
    std::unique_ptr<BodyStream> bodyStream_;
    // Of a streamed body: whether a read or a part's write to bodyStream_ is under way. The
    // blocking pool uses bodyStream_ only while partWriting_; everything else here is the
    // strand's.
    bool partReading_ = false;
    bool partWriting_ = false;
    // The storage of a part already decoded, for the next one to arrive in: parts of a megabyte
    // in fresh storage each cost the process a fresh mapping and its page faults.
    std::string spareStorage_;
    std::shared_ptr<Response> response_;
    // The request's route, decided on its headers before the body is read.
    Endpoints::Routed routed_;
    std::uint64_t id_ = 0;
    bool registered_ = false;
    Phase phase_ = Phase::Handshake;
    bool shutdownRequested_ = false;
    bool handedOver_ = false;
};

extern template class HttpSession<boost::beast::tcp_stream>;
extern template class HttpSession<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace tolvane
