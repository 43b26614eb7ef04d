// Threading model
//
// - One io_context served by a small pool of I/O threads (ServerOptions::ioThreads). The
//   listener and every connection run on a strand of their own; other threads reach a
//   connection only by posting to its strand (deliver, cut, shutdown).
// - The listener's strand asks the OS, for each accepted connection, whose program is at
//   its other end (one lookup in the kernel's socket table, nothing that waits on another
//   program) and closes another user's connection before reading from it.
// - Nothing on an I/O thread blocks. Handlers that may wait (pause and resume queue a notice
//   and wait while the broadcast queue is full; a download request may carry a body of tens
//   of megabytes to decode) run on a separate blocking pool, and their reply is posted back
//   to the connection's strand. Health and progress answer inline.
// - The broadcast task is a thread of its own: it takes one message from the queue, posts it
//   to every client registered at that moment (copied under clientsMu_, which is never held
//   while anything is sent) and waits until each of those writes has ended. A write that
//   cannot finish within the WebSocket write limit closes its client, so one stalled page
//   holds a round for at most that long while the others keep receiving. Producers wait
//   while the queue holds its capacity; after Stop the queue is closed and every push
//   returns at once without queuing.
// - Each accepted download runs StartDownload on a thread of its own. The thread keeps this
//   server alive until the run has ended, because a run may outlive Stop. It reports through
//   the relay (ServerOptions::relay), which a started server points at its own queue and a
//   stopping one lets go of: the controller's next server takes the run's messages over.
// - Stop: stop accepting, close idle connections and let requests in progress finish (up to
//   the shutdown limit, then cut them), cut every WebSocket client, close the queue, join the
//   broadcast task and the blocking pool, let the I/O threads run out the last handlers
//   (disconnect lines), then stop and join them.

#include "server/server.h"

#include <filesystem>
#include <future>

#include <boost/asio/post.hpp>

#include "common/gate.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/file_io.h"
#include "platform/memory.h"
#include "platform/peer_user.h"
#include "server/listener.h"
#include "tls/cert_locations.h"

namespace tolvane {

namespace asio = boost::asio;

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<Downloader> downloader) {
    return NewServer(std::move(downloader), ServerOptions{});
}

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<Downloader> downloader, ServerOptions options) {
    return std::shared_ptr<Server>(new Server(std::move(downloader), options));
}

Server::Server(std::shared_ptr<Downloader> downloader, ServerOptions options)
    : downloader_(std::move(downloader)),
      options_(options),
      broadcast_(std::make_shared<BroadcastQueue>(options.broadcastCapacity)),
      relay_(options_.relay ? options_.relay : std::make_shared<ProgressRelay>()),
      endpoints_(downloader_, OriginPolicy::fromEnvironment(),
                 {[this](std::string message) { return publish(std::move(message)); },
                  [this](Downloader::RunClaim claim, DownloadRequest request, SessionLimits limits) {
                      startDownloadTask(std::move(claim), std::move(request), limits);
                  },
                  [this](bool paused) {
                      if (options_.runs) options_.runs->setPaused(paused);
                  },
                  [this] { cancelRun(); }}),
      downloads_(options_.startDownloadThread) {}

Server::~Server() {
    Stop();
    // This destructor may run as the last act of a run's own thread (it held the last
    // reference): that one is let go, and touches nothing of this server after returning.
    downloads_.joinAll();
}

Status Server::Start(int port) {
    {
        std::lock_guard lock(lifecycleMu_);
        if (started_ || stopped_) return std::nullopt;
    }
    // The port is bound before Start returns: a port in use or an unusable certificate is
    // a failed start the controller can show, not a server that silently serves nothing.
    std::shared_ptr<Listener> listener;
    if (auto err = openListener(port, listener)) return err;
    {
        std::lock_guard lock(lifecycleMu_);
        started_ = true;
    }
    {
        std::lock_guard lock(connectionsMu_);
        listener_ = listener;
    }
    boundPort_.store(listener->port());

    workGuard_.emplace(asio::make_work_guard(ioc_));
    blockingPool_ = std::make_unique<asio::thread_pool>(std::max(1, options_.blockingThreads));
    broadcastThread_ = std::jthread([this] { handleBroadcast(); });
    for (int i = 0; i < std::max(1, options_.ioThreads); ++i) {
        ioThreads_.start([this] {
            for (;;) {
                try {
                    ioc_.run();
                    return;
                } catch (const std::exception& e) {
                    log::printf("server: unexpected error: %s", e.what());
                }
            }
        });
    }
    listener->run();
    // From now on runs of this engine, also one started through an earlier server, report here.
    relay_->attach(broadcast_);
    return std::nullopt;
}

Status Server::openListener(int port, std::shared_ptr<Listener>& listener) {
    // The configured pair when both variables are set, else the first pair found on disk.
    CertPair pair;
    const bool tls = resolveServerCertPair(pair);
    const std::string& cert = pair.cert;
    const std::string& key = pair.key;
    std::shared_ptr<asio::ssl::context> context;
    if (tls) {
        log::printf("Starting HTTPS server on https://127.0.0.1:%d", port);
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        if (auto err = loadCertificatePair(*context, cert, key)) return err;
    } else {
        log::printf("Starting HTTP server on http://127.0.0.1:%d (TLS disabled)", port);
        log::printf("To enable TLS, set BRIDGE_TLS_CERT and BRIDGE_TLS_KEY or place certs at one of: \n- %s\n- %s\n- %s",
                    supportCertPath().c_str(), defaultBundleCertPathPair().cert.c_str(),
                    defaultLocalCertPath().c_str());
        const std::filesystem::path dir = supportCertDir();
        log::printf("Example (mkcert): mkcert -install && mkcert -cert-file %s -key-file %s localhost 127.0.0.1 ::1",
                    quote((dir / "localhost.pem").string()).c_str(), quote((dir / "localhost-key.pem").string()).c_str());
    }
    // The switch stands in for the OS's answer only; a check the owner passed in still applies.
    Listener::PeerCheck admits = options_.admitsPeer;
    if (!admits && platform::loopbackTrustedForDevelopment()) {
        log::line("Warning: BRIDGE_DEV_TRUST_LOOPBACK=1: serving every program on this machine, other users' included "
                  "(for development only)");
    } else if (!admits) {
        admits = [](std::uintptr_t socket) { return platform::peerUserOf(socket) == platform::PeerUser::same; };
    }
    auto candidate = std::make_shared<Listener>(*this, ioc_, context, std::move(admits));
    if (auto err = candidate->listen(port)) return err;
    listener = std::move(candidate);
    return std::nullopt;
}

void Server::Stop() {
    bool wasStarted = false;
    {
        std::lock_guard lock(lifecycleMu_);
        if (stopped_) return;
        stopped_ = true;
        wasStarted = started_;
    }
    relay_->detach(broadcast_.get());
    if (wasStarted) shutdownHttp();
    cutClients();
    broadcast_->close();
    if (!wasStarted) return;
    if (broadcastThread_.joinable()) broadcastThread_.join();
    blockingPool_->join();
    drainIo();
}

void Server::shutdownHttp() {
    std::vector<std::shared_ptr<HttpConnection>> open;
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(connectionsMu_);
        shuttingDown_ = true;
        listener = std::move(listener_);
        for (auto& [id, weak] : connections_) {
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    if (listener) listener->close();
    for (auto& connection : open) connection->shutdown();
    open.clear();

    std::unique_lock lock(connectionsMu_);
    const bool done =
        connectionsCv_.wait_for(lock, options_.shutdownTimeout, [this] { return connections_.empty(); });
    if (done) return;
    for (auto& [id, weak] : connections_) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    lock.unlock();
    log::printf("Server shutdown error: %s",
                format("requests still in progress after %lld ms", static_cast<long long>(options_.shutdownTimeout.count()))
                    .c_str());
    for (auto& connection : open) connection->forceClose();
}

void Server::cutClients() {
    std::map<const WebSocketClient*, std::shared_ptr<WebSocketClient>> cut;
    {
        std::lock_guard lock(clientsMu_);
        clientsClosed_ = true;
        cut.swap(clients_);
    }
    for (auto& [key, client] : cut) client->cut();
}

void Server::drainIo() {
    // Without the guard the I/O threads return once the last handler (a cut client's
    // final read, a forced close) has run; give them a moment, then stop whatever is left.
    workGuard_.reset();
    if (!ioThreads_.reapUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1))) ioc_.stop();
    ioThreads_.joinAll();
}

bool Server::addClient(const std::shared_ptr<WebSocketClient>& client) {
    std::lock_guard lock(clientsMu_);
    if (clientsClosed_) return false;
    clients_.emplace(client.get(), client);
    return true;
}

void Server::removeClient(const WebSocketClient* client) {
    std::lock_guard lock(clientsMu_);
    clients_.erase(client);
}

std::size_t Server::clientCount() const {
    std::lock_guard lock(clientsMu_);
    return clients_.size();
}

bool Server::registerConnection(const std::shared_ptr<HttpConnection>& connection, std::uint64_t& id) {
    std::lock_guard lock(connectionsMu_);
    if (shuttingDown_) return false;
    id = ++nextConnectionId_;
    connections_.emplace(id, connection);
    return true;
}

void Server::unregisterConnection(std::uint64_t id) {
    {
        std::lock_guard lock(connectionsMu_);
        connections_.erase(id);
    }
    connectionsCv_.notify_all();
}

bool Server::publish(std::string message) { return broadcast_->push(std::move(message)); }

void Server::handleBroadcast() {
    while (auto message = broadcast_->pop()) {
        std::vector<std::shared_ptr<WebSocketClient>> targets;
        {
            std::lock_guard lock(clientsMu_);
            targets.reserve(clients_.size());
            for (const auto& [key, client] : clients_) targets.push_back(client);
        }
        if (targets.empty()) continue;
        // Each client holds a ticket until its write has ended; the last ticket released
        // opens the round. A client that is already gone releases its ticket at once.
        auto round = std::make_shared<Gate>();
        {
            std::shared_ptr<void> ticket(nullptr, [round](void*) { round->open(); });
            for (auto& client : targets) client->deliver(*message, ticket);
        }
        round->wait();
    }
}

void Server::startDownloadTask(Downloader::RunClaim claim, DownloadRequest request, SessionLimits limits) {
    // The token stays behind: what a run keeps may end up on disk.
    auto run = std::make_shared<PersistedRun>();
    run->manifest = std::move(request.Manifest);
    run->apiBaseURL = std::move(request.ApiBaseURL);
    // Kept with the run: a restart must not widen where a page's download may reach.
    run->publicAddressesOnly = limits.publicAddressesOnly;
    run->folder = downloader_->downloadPath();
    run->startedAt = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    startRunTask(std::move(claim), std::move(run), false);
}

void Server::continueRun(Downloader::RunClaim claim, std::shared_ptr<const PersistedRun> run) {
    startRunTask(std::move(claim), std::move(run), true);
}

void Server::cancelRun() {
    // The record first: a program that ends before the run has stopped must not take it up.
    if (options_.runs) options_.runs->drop();
    downloader_->Cancel();
}

void Server::startRunTask(Downloader::RunClaim claim, std::shared_ptr<const PersistedRun> run, bool restored) {
    // Shared, because a std::function must be copyable; the run moves the claim out.
    auto state = std::make_shared<Downloader::RunClaim>(std::move(claim));
    downloads_.start([self = shared_from_this(), state, run = std::move(run), restored]() mutable {
        self->runDownload(std::move(*state), run, restored);
        state.reset();
        run.reset();
        // The request, its plan and the chunk bodies are freed by now; a program that sits
        // idle between downloads should not keep their pages.
        platform::releaseFreeMemory();
        self.reset();  // may run ~Server here, on this thread
    });
}

void Server::runDownload(Downloader::RunClaim claim, const std::shared_ptr<const PersistedRun>& kept, bool restored) {
    const PersistedRun& record = *kept;
    // The callback holds the relay, not the server: a report may still arrive after
    // StartDownload has returned, and after this server has stopped.
    auto relay = relay_;
    auto runs = options_.runs;
    auto run = std::make_shared<ProgressRelay::Run>();
    const Manifest& manifest = record.manifest;
    RunOptions options;
    options.folder = record.folder;
    options.limits.publicAddressesOnly = record.publicAddressesOnly;
    if (restored) {
        options.startPaused = record.paused;
        // A store's chunk links are handed out for a limited time.
        options.linksExpireAt = record.startedAt + kRunLinksLifetime.count();
    }
    RunSummary summary;
    Status err;
    std::uint64_t ticket = 0;
    // The record of a large manifest takes a while to encode and flush: it is written beside
    // the run's start (its first chunk requests), and the run counts no chunk as done before
    // it is on disk, so a chunk on record always belongs to a run taken up again after a kill.
    std::shared_future<void> recorded;
    try {
        if (runs) {
            ticket = runs->open(kept);
            try {
                recorded = std::async(std::launch::async, [runs, ticket] { runs->record(ticket); }).share();
                options.awaitRecord = [recorded] { recorded.wait(); };
            } catch (const std::system_error&) {
                runs->record(ticket);  // no thread to be had: written first, as it used to be
            }
        }
        ProgressCallback callback = [relay, run, product = manifest.ProductId](const Progress& progress) {
            relay->progress(*run, product, progress);
        };
        err = downloader_->StartDownload(std::move(claim), manifest, record.apiBaseURL, std::move(callback), &summary,
                                         std::move(options));
    } catch (const std::exception& e) {
        // A thread or an allocation refused inside the run ends this download, not the process.
        err = makeError(e.what());
    }
    // Ended, one way or another: nothing of it is to continue by itself.
    if (recorded.valid()) recorded.wait();
    platform::File removedRecord;
    if (runs) removedRecord = runs->end(ticket);
    RunEnd end{manifest.ProductId, manifest.Version, summary.folder, !err, {}, summary.received};
    if (err) {
        log::printf("Download error: %s", err->message.c_str());
        relay->publish(encodeJson(ProgressUpdate::error(manifest.ProductId, manifest.Version)));
        end.cause = summary.firstFailure.empty() ? err->message : summary.firstFailure;
    } else {
        relay->publish(encodeJson(ProgressUpdate::complete(manifest.ProductId, manifest.Version)));
    }
    relay->ended(*run, end);
    // Told first: the disk may take its time to take back the record's blocks.
    (void)removedRecord.close();
}

}  // namespace tolvane
