#include "server/listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "platform/port_claim.h"
#include "server/http_session.h"
#include "server/server.h"

namespace tolvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Listener::Listener(Server& server, asio::io_context& ioc, std::shared_ptr<asio::ssl::context> tls)
    : server_(server), ioc_(ioc), strand_(asio::make_strand(ioc)), acceptor_(strand_), retry_(strand_),
      tls_(std::move(tls)) {}

Status Listener::listen(int port) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto fail = [&](const char* step) {
        return makeError(format("listen tcp 127.0.0.1:%d: %s: %s", port, step, ec.message().c_str()));
    };
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail("socket");
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("setsockopt");
    if (ec = platform::claimPortExclusively(acceptor_.native_handle()); ec) return fail("setsockopt");
    if (acceptor_.bind(endpoint, ec); ec) return fail("bind");
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
    port_ = acceptor_.local_endpoint(ec).port();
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

void Listener::onAccept(boost::system::error_code ec, tcp::socket socket) {
    if (closed_) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or a connection reset before accept: wait a little and go on,
        // so a burst of connections cannot end the service.
        const bool expected = ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                              ec == asio::error::connection_reset || ec == asio::error::no_buffer_space ||
                              ec == asio::error::no_memory || ec.value() == ENFILE;
        // Anything else is logged, and accepting still goes on after a longer pause: the
        // server must not fall silent while it is reported as running. (Under Wine a client
        // that resets before its accept completes gives "Unexpected network error".)
        std::chrono::milliseconds pause(50);
        if (!expected) {
            log::printf("%s server error: accept tcp 127.0.0.1:%d: %s", tls_ ? "HTTPS" : "HTTP", port_,
                        ec.message().c_str());
            // A listening socket that keeps failing is retried ever more slowly (up to 16 s),
            // so its log lines stay few.
            pause = std::chrono::milliseconds(500L << std::min(failedAccepts_++, 5));
        }
        retry_.expires_after(pause);
        retry_.async_wait([self = shared_from_this()](boost::system::error_code wec) {
            if (!wec && !self->closed_) self->accept();
        });
        return;
    }
    failedAccepts_ = 0;
    if (tls_) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(server_, std::move(socket), *tls_)->run();
    } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(server_, std::move(socket))->run();
    }
    accept();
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
