#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

namespace tolvane {

// Beast's HTTP and WebSocket operations pass a different handler and buffer type for each
// operation to the stream below; each would instantiate the TLS and socket layers' operations
// anew, which was most of the server's compile time and code. Reads and writes that go
// through here meet the layer below as one handler type and one buffer type. A read_some or
// write_some may move fewer bytes than offered, and the TLS layer only ever takes the first
// buffer, so holding the first few loses nothing.
namespace erased_io {

using Signature = void(boost::beast::error_code, std::size_t);
using Handler = boost::asio::any_completion_handler<Signature>;

template <class Buffer>
class BufferList {
public:
    template <class Buffers>
    explicit BufferList(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count_ < items_.size(); ++it) {
            const Buffer buffer(*it);
            if (buffer.size() != 0) items_[count_++] = buffer;
        }
    }
    const Buffer* begin() const noexcept { return items_.data(); }
    const Buffer* end() const noexcept { return items_.data() + count_; }

private:
    std::array<Buffer, 8> items_{};
    std::size_t count_ = 0;
};

// Every operation of a connection runs on its strand, to which the layer below is bound
// again: this Boost's erased handler names an executor that cannot be asked for a
// non-blocking post.
template <class Next, class Buffers, class Token>
auto asyncReadSome(Next& next, const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [&next](Handler handler, const BufferList<boost::asio::mutable_buffer>& list) {
            next.async_read_some(list, boost::asio::bind_executor(next.get_executor(), std::move(handler)));
        },
        token, BufferList<boost::asio::mutable_buffer>(buffers));
}

template <class Next, class Buffers, class Token>
auto asyncWriteSome(Next& next, const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [&next](Handler handler, const BufferList<boost::asio::const_buffer>& list) {
            next.async_write_some(list, boost::asio::bind_executor(next.get_executor(), std::move(handler)));
        },
        token, BufferList<boost::asio::const_buffer>(buffers));
}

}  // namespace erased_io

// A stream that passes its reads and writes to `Next` through the erasure above.
template <class Next>
class ErasingStream {
public:
    using executor_type = typename Next::executor_type;

    explicit ErasingStream(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return erased_io::asyncReadSome(next_, buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return erased_io::asyncWriteSome(next_, buffers, std::forward<Token>(token));
    }

private:
    Next next_;
};

}  // namespace tolvane
