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
// write resets both sides at once.
//
// Linux only: the bytes wait in pipes and move with splice(2), so they are never copied through
// this program; on loopback a copying link would cost more than the transfer it carries. Each
// direction holds at most kMaxPipes pipes of kPipeSize bytes: with all of them full it stops
// reading until the writer catches up, so the sender feels the backpressure.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The most an unprivileged process may give a pipe by default (/proc/sys/fs/pipe-max-size).
constexpr std::size_t kPipeSize = 1024 * 1024;
// Well above what the link carries in one delay at the rates benchmarks see through it.
constexpr std::size_t kMaxPipes = 32;

// A pipe of its own, closed with it.
struct PipeFds {
    int read = -1;
    int write = -1;
    std::size_t held = 0;  // bytes in it
    // Taking no more: a pipe counts pieces, not bytes, so it can be full well below its size.
    bool full = false;

    PipeFds() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = fds[0];
        write = fds[1];
        ::fcntl(write, F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // smaller pipes only hold less
    }
    ~PipeFds() {
        ::close(read);
        ::close(write);
    }
    PipeFds(const PipeFds&) = delete;
    PipeFds& operator=(const PipeFds&) = delete;
};

// Bytes read at one moment: they leave at `release`, from the front of the oldest pipe.
struct Segment {
    Clock::time_point release;
    std::size_t bytes;  // 0: the end of the stream
};

class Session;

// One direction of a connection: reads `from` into pipes, writes `to` from them when due.
class Direction {
public:
    Direction(Session& session, tcp::socket& from, tcp::socket& to, Clock::duration delay)
        : session_(session), from_(from), to_(to), delay_(delay), timer_(from.get_executor()) {}

    void start() { read(); }
    bool finished() const { return finished_; }
    void cancel() { timer_.cancel(); }

private:
    void read();
    void onReadable();
    void write();
    void writeDue();
    void pushed(std::size_t bytes);

    Session& session_;
    tcp::socket& from_;
    tcp::socket& to_;
    Clock::duration delay_;
    asio::steady_timer timer_;
    std::deque<std::unique_ptr<PipeFds>> pipes_;  // oldest first; bytes go into the last one
    std::vector<std::unique_ptr<PipeFds>> spare_;
    std::deque<Segment> segments_;
    bool reading_ = false;   // waiting for `from` to be readable
    bool writing_ = false;   // waiting for a release time or for `to` to be writable
    bool ended_ = false;     // end of stream read
    bool finished_ = false;  // end of stream passed on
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

    void directionFinished() {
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
        for (tcp::socket* s : {&client_, &server_}) {
            boost::system::error_code ignored;
            s->set_option(tcp::no_delay(true), ignored);
            s->native_non_blocking(true, ignored);  // splice(2) must not block on the socket either
        }
        up_.start();
        down_.start();
    }

    tcp::socket client_;
    tcp::socket server_;
    asio::steady_timer handshake_;
    Direction up_;    // client to server
    Direction down_;  // server to client
    Clock::duration delay_;
    bool connected_ = false;
    bool waited_ = false;
    bool aborted_ = false;
};

void Direction::read() {
    if (reading_ || ended_ || session_.aborted()) return;
    if (pipes_.size() == kMaxPipes && pipes_.back()->full) return;  // resumed by a write
    reading_ = true;
    from_.async_wait(tcp::socket::wait_read, [this, self = session_.self()](const boost::system::error_code& ec) {
        reading_ = false;
        if (session_.aborted()) return;
        if (ec) return session_.abort();
        onReadable();
    });
}

void Direction::onReadable() {
    std::size_t got = 0;
    for (;;) {
        if (pipes_.empty() || pipes_.back()->full) {
            if (pipes_.size() == kMaxPipes) break;
            if (spare_.empty()) {
                pipes_.push_back(std::make_unique<PipeFds>());
            } else {
                pipes_.push_back(std::move(spare_.back()));
                spare_.pop_back();
            }
        }
        PipeFds& pipe = *pipes_.back();
        const ssize_t n = ::splice(from_.native_handle(), nullptr, pipe.write, nullptr, kPipeSize - pipe.held,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            pipe.held += static_cast<std::size_t>(n);
            got += static_cast<std::size_t>(n);
            pipe.full = pipe.held >= kPipeSize;
            continue;
        }
        if (n == 0) {
            ended_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // Either the socket has nothing more, or the pipe has no room for another piece.
            int waiting = 0;
            if (pipe.held > 0 && ::ioctl(from_.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0) {
                pipe.full = true;
                continue;
            }
            break;
        }
        return session_.abort();
    }
    if (got > 0) pushed(got);
    if (ended_) segments_.push_back({Clock::now() + delay_, 0});
    read();
    write();
}

void Direction::pushed(std::size_t bytes) {
    // Bytes of one read that span two pipes are one segment: the writer follows pipes by bytes.
    segments_.push_back({Clock::now() + delay_, bytes});
}

void Direction::write() {
    if (writing_ || segments_.empty() || session_.aborted()) return;
    writing_ = true;
    const auto release = segments_.front().release;
    if (release <= Clock::now()) return writeDue();
    timer_.expires_at(release);
    timer_.async_wait([this, self = session_.self()](const boost::system::error_code&) {
        if (session_.aborted()) return;
        writeDue();
    });
}

void Direction::writeDue() {
    const auto now = Clock::now();
    while (!segments_.empty() && segments_.front().release <= now) {
        Segment& seg = segments_.front();
        if (seg.bytes == 0) {
            // The end of the stream, after every byte before it.
            segments_.pop_front();
            boost::system::error_code ignored;
            to_.shutdown(tcp::socket::shutdown_send, ignored);
            writing_ = false;
            finished_ = true;
            return session_.directionFinished();
        }
        PipeFds& pipe = *pipes_.front();
        const ssize_t n = ::splice(pipe.read, nullptr, to_.native_handle(), nullptr, std::min(seg.bytes, pipe.held),
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            to_.async_wait(tcp::socket::wait_write, [this, self = session_.self()](const boost::system::error_code& ec) {
                if (session_.aborted()) return;
                if (ec) return session_.abort();
                writeDue();
            });
            return;
        }
        if (n <= 0) {
            writing_ = false;
            return session_.abort();
        }
        seg.bytes -= static_cast<std::size_t>(n);
        pipe.held -= static_cast<std::size_t>(n);
        if (seg.bytes == 0) segments_.pop_front();
        if (pipe.held == 0 && pipes_.size() > 1) {
            // Drained and not the one being filled: back to the pool.
            pipe.full = false;
            if (spare_.size() < 4) spare_.push_back(std::move(pipes_.front()));
            pipes_.pop_front();
            read();  // resumes a read held back by the cap
        } else if (pipe.held == 0) {
            pipe.full = false;  // the one being filled, open for more again
            read();
        }
    }
    writing_ = false;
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
    // splice(2) into a socket whose peer has gone raises SIGPIPE; the failed write is handled.
    std::signal(SIGPIPE, SIG_IGN);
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
