#include "app/app.h"

#include <utility>

#include "common/log.h"
#include "server/server.h"

namespace tolvane {

namespace {

class RealServer final : public BridgeService {
public:
    explicit RealServer(std::shared_ptr<Server> server) : server_(std::move(server)) {}
    Status Start(int port) override { return server_->Start(port); }
    void Stop() override { server_->Stop(); }

private:
    std::shared_ptr<Server> server_;
};

}  // namespace

ServerFactory realServerFactory() {
    return [](std::shared_ptr<Downloader> downloader,
              std::shared_ptr<ProgressRelay> relay) -> std::shared_ptr<BridgeService> {
        ServerOptions options;
        options.relay = std::move(relay);
        return std::make_shared<RealServer>(Server::NewServer(std::move(downloader), options));
    };
}

App::App(std::string downloadPath, int port, ServerFactory factory)
    : downloadPath_(std::move(downloadPath)), port_(port), factory_(std::move(factory)) {}

App::~App() {
    std::lock_guard lock(mu_);
    // Every server held here is one that was never stopped.
    if (server_) server_->Stop();
}

Status App::buildAndStartServer() {
    if (downloader_ && downloader_->isDownloading()) {
        // A fresh engine would lose sight of this run (progress 0 of 0, a paused run never
        // resumed) and let a second run write the same files: the new server fronts it.
        downloader_->setDownloadPath(downloadPath_);
    } else {
        DownloaderOptions options;
        options.limiter = limiter_;
        downloader_ = std::make_shared<Downloader>(downloadPath_, std::move(options));
    }
    server_ = factory_(downloader_, relay_);
    return server_->Start(port_);
}

Status App::startServer() {
    std::lock_guard lock(mu_);
    if (isRunning_) return makeError("server already running");
    // A server left from a failed start may hold tasks of its own; it is never reused.
    if (server_) server_->Stop();
    if (auto err = buildAndStartServer()) return err;
    isRunning_ = true;
    log::printf("Bridge server started on port %d", port_);
    return std::nullopt;
}

void App::stopServer() {
    std::lock_guard lock(mu_);
    if (!isRunning_) return;
    if (server_) {
        server_->Stop();
        server_.reset();
    }
    isRunning_ = false;
    log::line("Bridge server stopped");
}

void App::setDownloadPath(const std::string& path) {
    std::lock_guard lock(mu_);
    std::string previous = std::exchange(downloadPath_, path);
    if (!isRunning_ || !server_) return;
    log::line("Restarting server with new download path...");
    server_->Stop();
    auto err = buildAndStartServer();
    if (!err) {
        log::printf("Server restarted successfully with new download path: %s", path.c_str());
        return;
    }
    log::printf("Failed to restart server with new path: %s", err->message.c_str());
    downloadPath_ = std::move(previous);
    server_->Stop();
    if (auto again = buildAndStartServer()) {
        log::printf("Failed to start server after reverting path: %s", again->message.c_str());
    }
}

void App::onExit() {
    log::line("System tray onExit() called - cleaning up...");
    stopServer();
    log::line("Tolvane Bridge exited");
}

bool App::isRunning() const {
    std::lock_guard lock(mu_);
    return isRunning_;
}

std::string App::downloadPath() const {
    std::lock_guard lock(mu_);
    return downloadPath_;
}

std::shared_ptr<Downloader> App::downloader() const {
    std::lock_guard lock(mu_);
    return downloader_;
}

std::shared_ptr<BridgeService> App::server() const {
    std::lock_guard lock(mu_);
    return server_;
}

}  // namespace tolvane
