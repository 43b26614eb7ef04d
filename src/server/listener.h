#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.h"

namespace tolvane {

class Server;

// Accepts connections on 127.0.0.1 and gives each its own strand and HTTP session, plain
// or TLS. Runs on its own strand; close() may be called from any thread.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Whether the program at the other end of an accepted socket (native handle) is served.
    using PeerCheck = std::function<bool(std::uintptr_t socket)>;

    // `tls` null: plain HTTP. `admits` null: every connection is served.
    Listener(Server& server, boost::asio::io_context& ioc, std::shared_ptr<boost::asio::ssl::context> tls,
             PeerCheck admits);

    // Opens, binds and listens. The error reads like "listen tcp 127.0.0.1:8765: Address already in use".
    Status listen(int port);
    int port() const;
    // Starts accepting on the listener's strand; any thread.
    void run();
    void close();

private:
    // Opens, claims, binds and listens on acceptor_.
    Status bind(int port);
    void accept();
    void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void retryAfter(std::chrono::milliseconds pause, void (Listener::*next)());
    void recreate();
    void refuse(boost::asio::ip::tcp::socket& socket);
    const char* kind() const { return tls_ ? "HTTPS" : "HTTP"; }

    Server& server_;
    boost::asio::io_context& ioc_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    PeerCheck admits_;
    int port_ = 0;
    bool closed_ = false;
    // Unexpected accept errors in a row; each doubles the pause before the next accept, and
    // a few in a row have the listening socket made anew.
    int failedAccepts_ = 0;
    // Failed attempts to bind the port again; each doubles the pause before the next.
    int failedRebinds_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastRefusalLogged_;
};

// Loads a PEM certificate chain and its private key; the error names the file and the cause.
Status loadCertificatePair(boost::asio::ssl::context& context, const std::string& certFile, const std::string& keyFile);

}  // namespace tolvane
