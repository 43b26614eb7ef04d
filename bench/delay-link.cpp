// A TCP link with a fixed delay, for benchmarks on a machine whose kernel cannot delay packets
// itself: every block read from one side is written to the other side `delay` after it was
// read, in order, while later blocks keep being read. A new connection waits one round trip
// (2 x delay) before its first byte is read, as a real handshake would make it wait.
//
//   tolvane-delay-link <listen-port> <target-host:port> <one-way-delay-ms>
//
// Listens on 127.0.0.1 (port 0: any free port) and prints one line once it accepts:
//   listening on 127.0.0.1:<port>
// An end of stream is passed on (half-close) after the bytes before it; a reset or a failed
// write resets both sides at once. Each direction holds at most kMaxQueued bytes: beyond them it
// stops reading until the writer catches up, so the sender feels the backpressure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Large reads keep the cost per byte low; the cap is well above what the link carries in one
// delay at loopback speeds for the delays benchmarks use (a few tens of MB/s x 25 ms).
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kMaxQueued = 32 * 1024 * 1024;
// Ready blocks written with one call, so a backlog drains without a system call per block.
constexpr std::size_t kMaxGather = 64;
constexpr std::size_t kMaxSpare = 4;

struct Block {
    Clock::time_point release;
    std::vector<char> bytes;  // empty: the end of the stream
};

class Session;

// One direction of a connection: reads `from`, queues with a release time, writes `to`.
class Pipe {
public:
    Pipe(Session& session, tcp::socket& from, tcp::socket& to, Clock::duration delay)
        : session_(session), from_(from), to_(to), delay_(delay), timer_(from.get_executor()) {}

    void start() { read(); }
    bool finished() const { return finished_; }
    void cancel() { timer_.cancel(); }

private:
    void read();
    void onRead(std::vector<char> buffer, const boost::system::error_code& ec, std::size_t n);
    void write();
    void writeReady();
    void onWritten(std::size_t blocks, const boost::system::error_code& ec);
    std::vector<char> takeBuffer();

    Session& session_;
    tcp::socket& from_;
    tcp::socket& to_;
    Clock::duration delay_;
    asio::steady_timer timer_;
    std::deque<Block> queue_;
    std::vector<std::vector<char>> spare_;  // written buffers, reused by the next reads
    std::size_t queued_ = 0;                // memory held by queue_
    bool reading_ = false;
    bool writing_ = false;  // a write or the wait for the front block's release is pending
    bool ended_ = false;    // end of stream read
    bool finished_ = false; // end of stream passed on
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket client, Clock::duration delay)
        : client_(std::move(client)), server_(client_.get_executor()), handshake_(client_.get_executor()),
          up_(*this, client_, server_, delay), down_(*this, server_, client_, delay), delay_(delay) {}

    void start(const tcp::resolver::results_type& target) {
        auto self = shared_from_this();
        handshake_.expires_after(2 * delay_);
        asio::async_connect(server_, target, [this, self](const boost::system::error_code& ec, const tcp::endpoint&) {
            if (ec) return abort();
            connected_ = true;
            begin();
        });
        handshake_.async_wait([this, self](const boost::system::error_code&) {
            waited_ = true;
            begin();
        });
    }

    // Both sides reset: a lost connection must look lost on both ends, not like a clean end.
    void abort() {
        if (aborted_) return;
        aborted_ = true;
        for (tcp::socket* s : {&client_, &server_}) {
            boost::system::error_code ignored;
            s->set_option(asio::socket_base::linger(true, 0), ignored);
            s->close(ignored);
        }
        up_.cancel();
        down_.cancel();
        handshake_.cancel();
    }

    void pipeFinished() {
        if (up_.finished() && down_.finished()) {
            boost::system::error_code ignored;
            client_.close(ignored);
            server_.close(ignored);
        }
    }

    bool aborted() const { return aborted_; }
    std::shared_ptr<Session> self() { return shared_from_this(); }

private:
    void begin() {
        if (!connected_ || !waited_ || aborted_) return;
        boost::system::error_code ignored;
        client_.set_option(tcp::no_delay(true), ignored);
        server_.set_option(tcp::no_delay(true), ignored);
        up_.start();
        down_.start();
    }

    tcp::socket client_;
    tcp::socket server_;
    asio::steady_timer handshake_;
    Pipe up_;    // client to server
    Pipe down_;  // server to client
    Clock::duration delay_;
    bool connected_ = false;
    bool waited_ = false;
    bool aborted_ = false;
};

std::vector<char> Pipe::takeBuffer() {
    if (spare_.empty()) return std::vector<char>(kReadSize);
    std::vector<char> b = std::move(spare_.back());
    spare_.pop_back();
    b.resize(kReadSize);
    return b;
}

void Pipe::read() {
    if (reading_ || ended_ || session_.aborted() || queued_ >= kMaxQueued) return;
    reading_ = true;
    auto buffer = takeBuffer();
    auto* data = buffer.data();
    from_.async_read_some(asio::buffer(data, kReadSize),
                          [this, self = session_.self(), buffer = std::move(buffer)](
                              const boost::system::error_code& ec, std::size_t n) mutable {
                              onRead(std::move(buffer), ec, n);
                          });
}

void Pipe::onRead(std::vector<char> buffer, const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    if (session_.aborted()) return;
    const auto now = Clock::now();
    if (ec == asio::error::eof) {
        ended_ = true;
        queue_.push_back({now + delay_, {}});
    } else if (ec) {
        return session_.abort();
    } else {
        if (n < kReadSize / 4) {
            // A small block keeps only its own bytes, so the cap bounds memory, not a count.
            std::vector<char> small(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            if (spare_.size() < kMaxSpare) spare_.push_back(std::move(buffer));
            buffer = std::move(small);
        } else {
            buffer.resize(n);
        }
        queued_ += buffer.capacity();
        queue_.push_back({now + delay_, std::move(buffer)});
        read();
    }
    write();
}

void Pipe::write() {
    if (writing_ || queue_.empty() || session_.aborted()) return;
    writing_ = true;
    const auto release = queue_.front().release;
    if (release <= Clock::now()) return writeReady();
    timer_.expires_at(release);
    timer_.async_wait([this, self = session_.self()](const boost::system::error_code&) {
        if (session_.aborted()) return;
        writeReady();
    });
}

void Pipe::writeReady() {
    if (queue_.front().bytes.empty()) {
        // The end of the stream, after every byte before it.
        queue_.pop_front();
        boost::system::error_code ignored;
        to_.shutdown(tcp::socket::shutdown_send, ignored);
        writing_ = false;
        finished_ = true;
        return session_.pipeFinished();
    }
    const auto now = Clock::now();
    std::vector<asio::const_buffer> out;
    for (const Block& b : queue_) {
        if (b.bytes.empty() || b.release > now || out.size() == kMaxGather) break;
        out.push_back(asio::buffer(b.bytes));
    }
    const std::size_t blocks = out.size();
    asio::async_write(to_, out, [this, self = session_.self(), blocks](const boost::system::error_code& ec, std::size_t) {
        onWritten(blocks, ec);
    });
}

void Pipe::onWritten(std::size_t blocks, const boost::system::error_code& ec) {
    writing_ = false;
    if (session_.aborted()) return;
    if (ec) return session_.abort();
    for (std::size_t i = 0; i < blocks; ++i) {
        std::vector<char>& bytes = queue_.front().bytes;
        queued_ -= bytes.capacity();
        if (bytes.capacity() == kReadSize && spare_.size() < kMaxSpare) spare_.push_back(std::move(bytes));
        queue_.pop_front();
    }
    read();  // resumes a read held back by the cap
    write();
}

void accept(tcp::acceptor& acceptor, const tcp::resolver::results_type& target, Clock::duration delay) {
    acceptor.async_accept([&acceptor, &target, delay](const boost::system::error_code& ec, tcp::socket socket) {
        if (!ec) std::make_shared<Session>(std::move(socket), delay)->start(target);
        accept(acceptor, target, delay);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tolvane-delay-link <listen-port> <target-host:port> <one-way-delay-ms>\n");
        return 2;
    }
    try {
        const std::string target = argv[2];
        const auto colon = target.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument("the target must be host:port");
        const auto delay = std::chrono::milliseconds(std::stol(argv[3]));
        if (delay.count() < 0) throw std::invalid_argument("the delay must not be negative");

        asio::io_context io(1);
        const auto resolved = tcp::resolver(io).resolve(target.substr(0, colon), target.substr(colon + 1));
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                 static_cast<unsigned short>(std::stoul(argv[1]))));
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        accept(acceptor, resolved, delay);
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane-delay-link: %s\n", e.what());
        return 1;
    }
    return 0;
}
