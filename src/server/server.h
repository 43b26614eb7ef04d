#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "common/steady_clock.h"
#include "common/task_list.h"
#include "download/downloader.h"
#include "download/run_store.h"
#include "server/broadcast_queue.h"
#include "server/download_messages.h"
#include "server/endpoints.h"
#include "server/http_message.h"
#include "server/origin_policy.h"
#include "server/progress_relay.h"
#include "server/router.h"

namespace tolvane {

class Listener;

// Limits of the loopback server. The defaults are the production values; tests shorten
// the time-outs so that idle and stalled peers are cut quickly.
struct ServerOptions {
    // A request, headers and body, must be read within this (also the keep-alive idle limit).
    std::chrono::milliseconds readTimeout{std::chrono::seconds(15)};
    // A response must be written within this after its request was read.
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(15)};
    // A WebSocket write that takes longer closes that client (one stalled page must not
    // hold the broadcast, the queue and every producer).
    std::chrono::milliseconds webSocketWriteTimeout{std::chrono::seconds(10)};
    // Stop waits this long for requests in progress.
    std::chrono::milliseconds shutdownTimeout{std::chrono::seconds(5)};
    // Request headers above this are answered 431.
    std::size_t headerLimit = 64 * 1024;
    // Request bodies above this are answered 413. The largest real manifests (100,000
    // chunks) are about 20 MB; decoding costs a few times the body, so this bounds memory.
    std::uint64_t bodyLimit = 32ull * 1024 * 1024;
    int ioThreads = 2;
    // Threads for handlers that may wait (a full broadcast queue) or take long (a big body).
    int blockingThreads = 2;
    std::size_t broadcastCapacity = 100;
    // Where runs started through this server report. Null: a relay of the server's own.
    // The controller passes one relay to every server it starts, so a run that outlives
    // its server reaches the pages of the next one.
    std::shared_ptr<ProgressRelay> relay;
    // Starts the thread of one accepted download. Null: a plain std::jthread. Tests pass one
    // that throws, as thread creation does when the process is out of threads or memory.
    std::function<std::jthread(std::function<void()>)> startDownloadThread;
    // Whether the program at the other end of an accepted connection (a native socket) may
    // be served. Null: only a program of the user this process runs as, which the OS tells
    // (platform::peerUserOf). Loopback is open to every user of the machine.
    std::function<bool(std::uintptr_t socket)> admitsPeer;
    // Time for the once-a-minute limit of the refused-connection log line.
    SteadyClock clock = realSteadyClock();
    // Test seam: asked after every accept that succeeded; an error it returns is taken as
    // that accept's failure and the connection is dropped.
    std::function<boost::system::error_code()> acceptFault;
    // Where the run in progress is recorded so that it continues after a restart. Null:
    // nothing is recorded. The controller passes one store to every server it starts.
    std::shared_ptr<RunStore> runs;
};

// One open WebSocket connection as the broadcast and Stop see it. Implemented by the
// WebSocket session; every call posts to the connection's strand and returns at once.
class WebSocketClient {
public:
    virtual ~WebSocketClient() = default;
    // Writes one broadcast message after the writes queued before it. `ticket` is released
    // when the write has ended, whether it succeeded, failed, timed out or never started.
    virtual void deliver(BroadcastQueue::Message message, std::shared_ptr<void> ticket) = 0;
    // Closes the network connection at once, without a close frame.
    virtual void cut() = 0;
};

// One HTTP connection (before any upgrade) as the graceful shutdown sees it.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Closes the connection if it waits for a request; otherwise after the response in progress.
    virtual void shutdown() = 0;
    virtual void forceClose() = 0;
};

// The loopback API around one Downloader: HTTP routes, the origin policy, the WebSocket
// progress channel and its broadcast queue. Built for every start of the service and never
// restarted. See server.cpp for the threading model.
class Server : public std::enable_shared_from_this<Server> {
public:
    // Never fails. Loads the origin policy from the environment.
    static std::shared_ptr<Server> NewServer(std::shared_ptr<Downloader> downloader);
    static std::shared_ptr<Server> NewServer(std::shared_ptr<Downloader> downloader, ServerOptions options);

    // Stops the server if that has not happened yet. A download started through this server
    // keeps it alive until the run has ended.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the port (HTTPS when a certificate pair is configured or found), then starts the
    // broadcast and listener tasks. A port in use or an unusable certificate pair is returned
    // as the error, with nothing started; Stop is still safe afterwards.
    Status Start(int port);

    // Graceful shutdown within 5 s, then WebSocket clients are cut and the broadcast
    // queue closed. Safe on a server that was never started. Call at most once.
    void Stop();

    // Takes up a run an earlier process left unfinished (see RunStore), on a thread of its
    // own, reported like any run. Throws when that thread cannot be made (the claim is then
    // given back).
    void continueRun(Downloader::RunClaim claim, std::shared_ptr<const PersistedRun> run);

    // Ends the engine's run and drops its record, so it never continues by itself.
    void cancelRun();

    // The port the listener has bound (useful after Start(0)); 0 before Start or when it failed.
    int boundPort() const { return boundPort_.load(); }

    // The request pipeline and handlers, free of transport (any thread).
    const Endpoints& endpoints() const { return endpoints_; }

    // The broadcast task: delivers every queued message to the clients registered at that
    // moment, waiting for each round's writes, until the queue is closed and drained.
    void handleBroadcast();

    // Queues one encoded message for every WebSocket client; waits while the queue is full.
    // After Stop it drops the message and returns false at once.
    bool publish(std::string message);

    const ServerOptions& options() const { return options_; }
    std::size_t clientCount() const;

    // ---- For connections (I/O threads) ----

    // False once Stop has begun: the connection must close.
    bool addClient(const std::shared_ptr<WebSocketClient>& client);
    void removeClient(const WebSocketClient* client);
    bool registerConnection(const std::shared_ptr<HttpConnection>& connection, std::uint64_t& id);
    void unregisterConnection(std::uint64_t id);
    boost::asio::thread_pool& blockingPool() { return *blockingPool_; }

private:
    Server(std::shared_ptr<Downloader> downloader, ServerOptions options);

    Status openListener(int port, std::shared_ptr<Listener>& listener);
    void shutdownHttp();
    void cutClients();
    void drainIo();
    // Throws when the task's thread cannot be created; the claim is then given back.
    void startDownloadTask(Downloader::RunClaim claim, DownloadRequest request, SessionLimits limits);
    void startRunTask(Downloader::RunClaim claim, std::shared_ptr<const PersistedRun> run, bool restored);
    void runDownload(Downloader::RunClaim claim, const std::shared_ptr<const PersistedRun>& run, bool restored);

    const std::shared_ptr<Downloader> downloader_;
    const ServerOptions options_;
    const std::shared_ptr<BroadcastQueue> broadcast_;
    // Shared with runs, which may outlive this server; points at broadcast_ while it runs.
    const std::shared_ptr<ProgressRelay> relay_;

    mutable std::mutex clientsMu_;
    std::map<const WebSocketClient*, std::shared_ptr<WebSocketClient>> clients_;
    bool clientsClosed_ = false;

    std::mutex connectionsMu_;
    std::condition_variable connectionsCv_;
    std::map<std::uint64_t, std::weak_ptr<HttpConnection>> connections_;
    std::uint64_t nextConnectionId_ = 0;
    bool shuttingDown_ = false;
    std::shared_ptr<Listener> listener_;

    std::atomic<int> boundPort_{0};
    const Endpoints endpoints_;

    std::mutex lifecycleMu_;
    bool started_ = false;
    bool stopped_ = false;

    TaskList downloads_;

    std::jthread broadcastThread_;
    std::unique_ptr<boost::asio::thread_pool> blockingPool_;
    TaskList ioThreads_;
    // Destroyed (nearly) first, so connections still queued in it find the rest of the server alive.
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard_;
};

}  // namespace tolvane
