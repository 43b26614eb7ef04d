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
    void continueRun(Downloader::RunClaim claim, std::shared_ptr<const PersistedRun> run) override {
        server_->continueRun(std::move(claim), std::move(run));
    }

private:
    std::shared_ptr<Server> server_;
};

}  // namespace

ServerFactory realServerFactory(std::shared_ptr<RunStore> runs) {
    return [runs](std::shared_ptr<Downloader> downloader,
                  std::shared_ptr<ProgressRelay> relay) -> std::shared_ptr<BridgeService> {
        ServerOptions options;
        options.relay = std::move(relay);
        options.runs = runs;
        return std::make_shared<RealServer>(Server::NewServer(std::move(downloader), options));
    };
}

App::App(std::string downloadPath, int port, ServerFactory factory, std::shared_ptr<RunStore> runs)
    : downloadPath_(std::move(downloadPath)), port_(port), factory_(std::move(factory)), runs_(std::move(runs)) {}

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
    continueLeftRun();
    return std::nullopt;
}

void App::continueLeftRun() {
    if (leftRunChecked_ || !runs_) return;
    leftRunChecked_ = true;
    auto left = runs_->load();
    if (!left) return;
    const std::string name = left->manifest.ProductId + " " + left->manifest.Version;
    // One run per process: a download a page started meanwhile goes first, and its record
    // has replaced this one.
    auto claim = downloader_->claimRun();
    if (!claim) {
        log::printf("Not continuing the download of %s: another download is in progress", name.c_str());
        return;
    }
    log::printf("Continuing the download of %s left unfinished%s", name.c_str(),
                left->paused ? " (paused)" : "");
    ContinuedRun continued{left->manifest.ProductId, left->manifest.Version, left->paused};
    try {
        server_->continueRun(std::move(*claim), std::make_shared<const PersistedRun>(std::move(*left)));
    } catch (const std::exception& e) {
        // No thread to be had: the record stays for the next start of the program.
        log::printf("Failed to continue the download of %s: %s", name.c_str(), e.what());
        return;
    }
    continued_ = std::move(continued);
}

std::optional<App::ContinuedRun> App::takeContinuedRun() {
    std::lock_guard lock(mu_);
    return std::exchange(continued_, std::nullopt);
}

void App::cancelDownload() {
    std::shared_ptr<Downloader> downloader;
    {
        std::lock_guard lock(mu_);
        downloader = downloader_;
    }
    // The record first: a program that ends before the run has stopped must not take it up.
    if (runs_) runs_->drop();
    if (downloader) downloader->Cancel();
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

Status App::setDownloadPath(const std::string& path) {
    std::lock_guard lock(mu_);
    std::string previous = std::exchange(downloadPath_, path);
    if (!isRunning_ || !server_) return std::nullopt;
    log::line("Restarting server with new download path...");
    server_->Stop();
    auto err = buildAndStartServer();
    if (!err) {
        log::printf("Server restarted successfully with new download path: %s", path.c_str());
        return std::nullopt;
    }
    log::printf("Failed to restart server with new path: %s", err->message.c_str());
    downloadPath_ = std::move(previous);
    server_->Stop();
    auto again = buildAndStartServer();
    if (!again) return std::nullopt;
    log::printf("Failed to start server after reverting path: %s", again->message.c_str());
    // Nothing listens: counted as running, the menu would say so and refuse a Start.
    isRunning_ = false;
    return again;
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
