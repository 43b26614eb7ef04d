#include "download/chunk_server.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {

ChunkServer::ChunkServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ChunkServer::~ChunkServer() { stop(); }

void ChunkServer::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        // Wakes accept() and every recv()/send() in progress.
        ::shutdown(listenFd_, SHUT_RDWR);
        for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mu_);
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
}

void ChunkServer::route(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
}

void ChunkServer::serve(const std::string& path, std::string body) {
    Route r;
    r.body = std::move(body);
    route(path, std::move(r));
}

std::string ChunkServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string ChunkServer::url(const std::string& path) const { return base() + path; }

int ChunkServer::requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

int ChunkServer::totalRequests() const {
    std::lock_guard lock(mu_);
    return total_;
}

int ChunkServer::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

void ChunkServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        openFds_.push_back(fd);
        connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

bool ChunkServer::pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu_);
    return !stopCv_.wait_for(lock, d, [&] { return stopping_; });
}

bool ChunkServer::sendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void ChunkServer::serveConnection(int fd) {
    std::string buffer;
    char chunk[16384];
    bool open = true;
    while (open) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
        if (!open) break;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        // "GET /path HTTP/1.1"
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);

        Route r;
        int nth = 0;
        {
            std::lock_guard lock(mu_);
            nth = ++requests_[path];
            ++total_;
            if (const auto it = routes_.find(path); it != routes_.end()) {
                r = it->second;
            } else {
                r.status = 404;
                r.reason = "Not Found";
                r.body = "404 page not found\n";
            }
        }
        if (r.vary) r.vary(nth, r);
        if (r.beforeReply) r.beforeReply();
        if (!pause(r.headerDelay)) break;
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
        out += "Content-Length: " + std::to_string(r.contentLength.value_or(r.body.size())) + "\r\n";
        for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
        out += "\r\n";
        if (!sendAll(fd, out.data(), out.size())) break;

        size_t toSend = r.body.size();
        if (r.dropAfter) toSend = std::min(toSend, *r.dropAfter);
        const size_t piece = r.pieceSize > 0 ? r.pieceSize : std::max<size_t>(toSend, 1);
        size_t sent = 0;
        while (sent < toSend && open) {
            if (!pause(r.pieceDelay)) {
                open = false;
                break;
            }
            const size_t n = std::min(piece, toSend - sent);
            if (!sendAll(fd, r.body.data() + sent, n)) open = false;
            sent += n;
        }
        // A cut body or a wrong announced length leaves the connection unusable.
        if (r.dropAfter || r.contentLength) open = false;
        if (r.dropAfter && r.reset) {
            // Closing with unread data or a zero linger sends RST instead of FIN.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            std::lock_guard lock(mu_);
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
            ::close(fd);
            return;
        }
    }
    std::lock_guard lock(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace tolvane::test

#include "common/json.h"
#include "support/fixtures.h"

namespace tolvane::test {

FileEntry serveChunkedFile(ChunkServer& server, const std::string& name, const std::string& content,
                           size_t chunkSize) {
    FileEntry file;
    file.Path = name;
    file.Size = static_cast<std::int64_t>(content.size());
    file.Sha256 = sha256Hex(content);
    for (size_t off = 0, i = 0; off < content.size(); off += chunkSize, ++i) {
        const std::string piece = content.substr(off, chunkSize);
        const std::string path = "/" + name + "/" + std::to_string(i);
        server.serve(path, piece);
        file.Chunks.push_back(ChunkEntry{static_cast<std::int64_t>(off), static_cast<std::int64_t>(piece.size()),
                                         sha256Hex(piece), server.url(path)});
    }
    return file;
}

std::string manifestJson(const Manifest& m) {
    std::string files;
    for (const auto& f : m.Files) {
        std::string chunks;
        for (const auto& c : f.Chunks) {
            if (!chunks.empty()) chunks += ',';
            chunks += json::ObjectEncoder()
                          .field("off", c.Off)
                          .field("len", c.Len)
                          .field("sha256", c.Sha256)
                          .field("url", c.Url)
                          .str();
        }
        if (!files.empty()) files += ',';
        files += json::ObjectEncoder()
                     .field("path", f.Path)
                     .field("size", f.Size)
                     .field("sha256", f.Sha256)
                     .raw("chunks", "[" + chunks + "]")
                     .str();
    }
    return json::ObjectEncoder()
        .field("productId", m.ProductId)
        .field("version", m.Version)
        .field("vendorId", m.VendorId)
        .field("productHash", m.ProductHash)
        .raw("files", "[" + files + "]")
        .str();
}

}  // namespace tolvane::test
