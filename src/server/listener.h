#pragma once

#include <memory>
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
    // `tls` null: plain HTTP.
    Listener(Server& server, boost::asio::io_context& ioc, std::shared_ptr<boost::asio::ssl::context> tls);

    // Opens, binds and listens. The error reads like "listen tcp 127.0.0.1:8765: Address already in use".
    Status listen(int port);
    int port() const;
    // Starts accepting on the listener's strand; any thread.
    void run();
    void close();

private:
    void accept();
    void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

    Server& server_;
    boost::asio::io_context& ioc_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    int port_ = 0;
    bool closed_ = false;
    // Unexpected accept errors in a row; each doubles the pause before the next accept.
    int failedAccepts_ = 0;
};

// Loads a PEM certificate chain and its private key; the error names the file and the cause.
Status loadCertificatePair(boost::asio::ssl::context& context, const std::string& certFile, const std::string& keyFile);

}  // namespace tolvane
