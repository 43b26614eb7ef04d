#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "download/downloader.h"
#include "download/run_store.h"
#include "server/progress_relay.h"

namespace tolvane {

// What the controller needs of a bridge server: start once, stop once.
class BridgeService {
public:
    virtual ~BridgeService() = default;
    // Binds the port before returning; a port in use is the error.
    virtual Status Start(int port) = 0;
    // Graceful shutdown of up to 5 s; never fails.
    virtual void Stop() = 0;
    // Takes up a run an earlier process left unfinished (Server::continueRun). A service
    // that runs no downloads (a test double) lets the claim go.
    virtual void continueRun(Downloader::RunClaim claim, std::shared_ptr<const PersistedRun> run) {
        (void)claim;
        (void)run;
    }
};

// Builds a server around an engine, reporting runs through the controller's relay. The
// default builds the real loopback server; tests wrap it to make a start fail.
using ServerFactory =
    std::function<std::shared_ptr<BridgeService>(std::shared_ptr<Downloader>, std::shared_ptr<ProgressRelay>)>;
// `runs`, when given, records every run's request so that it continues after a restart.
ServerFactory realServerFactory(std::shared_ptr<RunStore> runs = nullptr);

// The application controller: owns the current server and engine and serialises every
// change of them under `mu_`. Called from the tray's tasks and its exit callback; the
// lock is held across a server's start and its shutdown, and no operation calls another
// while holding it.
//
// At most one download runs in the process: a start builds a fresh engine only when the
// current one is idle; an engine in the middle of a run is handed to the new server, and a
// folder change then applies from its next run.
class App {
public:
    // `runs`: where the run in progress is recorded (the same store the factory's servers
    // write); the first successful start takes up the run it holds. Null: none.
    App(std::string downloadPath, int port, ServerFactory factory = realServerFactory(),
        std::shared_ptr<RunStore> runs = nullptr);
    // Stops a server still held, e.g. one an HTTPS task restarted after the exit callback.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Error "server already running", or whatever the server's start reports.
    Status startServer();
    // Never fails; does nothing while stopped.
    void stopServer();
    // Outcomes are logged. While running, restarts with the new folder and, when that start
    // fails, goes back to the previous folder. When that start fails too, nothing serves: the
    // controller counts as stopped and the last start's error is returned.
    Status setDownloadPath(const std::string& path);
    // The tray's exit callback.
    void onExit();
    // Ends the run in progress, paused or not, and forgets its record so that it never
    // continues by itself; its resume-state file stays. Does nothing without a run.
    void cancelDownload();

    // The run left unfinished by an earlier process that a start took up, once: later calls
    // return nothing.
    struct ContinuedRun {
        std::string productId;
        std::string version;
        bool paused = false;
    };
    std::optional<ContinuedRun> takeContinuedRun();

    // Written once before the tray loop starts: read without the lock.
    int port() const { return port_; }
    bool isRunning() const;
    std::string downloadPath() const;
    std::shared_ptr<Downloader> downloader() const;
    std::shared_ptr<BridgeService> server() const;
    // Every run reports here, whichever server it was started through; fixed for the
    // controller's life.
    const std::shared_ptr<ProgressRelay>& relay() const { return relay_; }
    // The download speed limit, shared by every engine the controller builds; fixed for the
    // controller's life, its limit changeable at any time.
    const std::shared_ptr<RateLimiter>& limiter() const { return limiter_; }

private:
    // Runs with mu_ held. Keeps an engine that is running a download.
    Status buildAndStartServer();
    // Runs with mu_ held, after a successful start: takes up the recorded run, once.
    void continueLeftRun();

    std::shared_ptr<BridgeService> server_;
    std::shared_ptr<Downloader> downloader_;
    mutable std::mutex mu_;
    bool isRunning_ = false;
    std::string downloadPath_;
    const int port_;
    const ServerFactory factory_;
    const std::shared_ptr<RunStore> runs_;
    bool leftRunChecked_ = false;             // under mu_
    std::optional<ContinuedRun> continued_;  // under mu_
    const std::shared_ptr<ProgressRelay> relay_ = std::make_shared<ProgressRelay>();
    const std::shared_ptr<RateLimiter> limiter_ = std::make_shared<RateLimiter>();
};

}  // namespace tolvane
