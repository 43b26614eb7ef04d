#include "server/listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "common/log.h"
#include "common/steady_clock.h"
#include "common/strings.h"
#include "platform/port_claim.h"
#include "server/http_session.h"
#include "server/server.h"

namespace tolvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Unexpected accept failures in a row after which the listening socket is made anew. Under
// Wine a client that resets before its accept completes leaves the socket failing every
// later accept; a new socket on the same port serves again.
constexpr int kFailuresBeforeRebind = 3;

}  // namespace

Listener::Listener(Server& server, asio::io_context& ioc, std::shared_ptr<asio::ssl::context> tls, PeerCheck admits)
    : server_(server), ioc_(ioc), strand_(asio::make_strand(ioc)), acceptor_(strand_), retry_(strand_),
      tls_(std::move(tls)), admits_(std::move(admits)) {}

Status Listener::listen(int port) {
    if (auto err = bind(port)) return err;
    boost::system::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    return std::nullopt;
}

Status Listener::bind(int port) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto fail = [&](const char* step) {
        std::string text = format("listen tcp 127.0.0.1:%d: %s: %s", port, step, ec.message().c_str());
        // Whatever holds it may belong to another user, whom this user can neither see nor stop.
        if (ec == asio::error::address_in_use) text += " (the port is held by another program or another user)";
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return makeError(std::move(text));
    };
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail("socket");
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("setsockopt");
    if (ec = platform::claimPortExclusively(acceptor_.native_handle()); ec) return fail("setsockopt");
    if (acceptor_.bind(endpoint, ec); ec) return fail("bind");
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
    return std::nullopt;
}

int Listener::port() const { return port_; }

void Listener::run() {
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->closed_) self->accept();
    });
}

void Listener::accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::close() {
    asio::post(strand_, [self = shared_from_this()] {
        self->closed_ = true;
        self->retry_.cancel();
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
}

void Listener::retryAfter(std::chrono::milliseconds pause, void (Listener::*next)()) {
    retry_.expires_after(pause);
    retry_.async_wait([self = shared_from_this(), next](boost::system::error_code ec) {
        if (!ec && !self->closed_) ((*self).*next)();
    });
}

void Listener::onAccept(boost::system::error_code ec, tcp::socket socket) {
    if (closed_) return;
    if (!ec && server_.options().acceptFault) {
        if ((ec = server_.options().acceptFault())) {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    }
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or a connection reset before accept: wait a little and go on,
        // so a burst of connections cannot end the service.
        const bool expected = ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                              ec == asio::error::connection_reset || ec == asio::error::no_buffer_space ||
                              ec == asio::error::no_memory || ec.value() == ENFILE;
        if (expected) return retryAfter(std::chrono::milliseconds(50), &Listener::accept);
        // Anything else is logged, and accepting still goes on after a longer pause: the
        // server must not fall silent while it is reported as running. (Under Wine a client
        // that resets before its accept completes gives "Unexpected network error".)
        log::printf("%s server error: accept tcp 127.0.0.1:%d: %s", kind(), port_, ec.message().c_str());
        if (++failedAccepts_ >= kFailuresBeforeRebind) return recreate();
        return retryAfter(std::chrono::milliseconds(500L << (failedAccepts_ - 1)), &Listener::accept);
    }
    failedAccepts_ = 0;
    if (admits_ && !admits_(socket.native_handle())) {
        refuse(socket);
        return accept();
    }
    if (tls_) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(server_, std::move(socket), *tls_)->run();
    } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(server_, std::move(socket))->run();
    }
    accept();
}

void Listener::recreate() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (auto err = bind(port_)) {
        // Someone took the port in the moment between: keep trying, ever more slowly (up
        // to 16 s), so the log lines stay few.
        log::printf("%s server error: %s", kind(), err->message.c_str());
        return retryAfter(std::chrono::milliseconds(500L << std::min(failedRebinds_++, 5)), &Listener::recreate);
    }
    log::printf("%s server: accepting on 127.0.0.1:%d kept failing; listening on a new socket", kind(), port_);
    failedAccepts_ = 0;
    failedRebinds_ = 0;
    accept();
}

void Listener::refuse(tcp::socket& socket) {
    // A program that keeps trying must not fill the log. (Logged before the close, so the
    // line is there by the time the peer sees its connection end.)
    const auto now = server_.options().clock();
    if (!lastRefusalLogged_ || now - *lastRefusalLogged_ >= std::chrono::minutes(1)) {
        lastRefusalLogged_ = now;
        log::line("Refused a connection from another user's program");
    }
    // Closed before a byte is read or written: another user's program learns nothing from us.
    boost::system::error_code ignored;
    socket.close(ignored);
}

namespace {

Status checkReadable(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return makeError(format("open %s: %s", path.c_str(), std::strerror(errno)));
    return std::nullopt;
}

}  // namespace

Status loadCertificatePair(asio::ssl::context& context, const std::string& certFile, const std::string& keyFile) {
    if (auto err = checkReadable(certFile)) return err;
    if (auto err = checkReadable(keyFile)) return err;
    boost::system::error_code ec;
    context.use_certificate_chain_file(certFile, ec);
    if (ec) return makeError(format("tls: failed to load certificate %s: %s", certFile.c_str(), ec.message().c_str()));
    // OpenSSL also checks here that the key belongs to the certificate.
    context.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return makeError(format("tls: failed to load private key %s: %s", keyFile.c_str(), ec.message().c_str()));
    return std::nullopt;
}

}  // namespace tolvane
