#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// Every libcurl function used here needs its forwarder in src/app/curl_delay_load.cpp (see
// the header).
#include <curl/curl.h>

#include "common/log.h"
#include "common/strings.h"
#include "download/http_fetcher.h"
#include "download/local_address.h"
#include "download/sha256.h"
#include "platform/environment.h"
#include "platform/outgoing_socket.h"
#include "platform/system_proxy.h"

namespace tolvane {

namespace {

// curl_global_init is not thread-safe; the first fetcher made in the process runs it.
void initCurlOnce() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Reserving from Content-Length saves re-growing the body, but a hostile length must not
// make us allocate gigabytes before a byte arrives.
constexpr curl_off_t kMaxReserve = curl_off_t(256) << 20;
// The receive buffer. A chunk below 1 MiB arrives in one read where it can (its size and room
// for the headers, at most 80 KiB: a 64 KiB chunk and its headers), where libcurl's default of
// 16 KiB takes a read and a look at the socket per 16 KiB; a larger or unknown body in reads of
// 256 KiB. libcurl allocates the buffer for every request and frees it after, which costs
// nothing while freed blocks stay in the worker's arena (see platform::KeptArenaTops): a
// 60 KiB cap, which kept them out of glibc's default trimming, took two reads and two looks per
// 64 KiB chunk (b: 4,124 reads against 8,227, CPU the same within the noise).
constexpr std::int64_t kLargeBody = std::int64_t(1) << 20;
constexpr long kLargeBodyBuffer = 256L << 10;
constexpr long kSmallBodyBuffer = 80L << 10;
constexpr long kHeaderRoom = 16L << 10;
long receiveBufferFor(std::int64_t maxLength) {
    if (maxLength < 0 || maxLength >= kLargeBody) return kLargeBodyBuffer;
    return std::clamp<long>(static_cast<long>(maxLength) + kHeaderRoom, CURL_MAX_WRITE_SIZE, kSmallBodyBuffer);
}

std::string_view reasonFor(long code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Failures of the connection or of time, which the next attempt may not meet. A refused
// scheme, a bad address, too many redirects or a certificate that does not verify will
// fail the same way again.
bool transientTransport(CURLcode rc) {
    switch (rc) {
        // A proxy that cannot be reached or fails its handshake may be back on the next try.
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT"; the obsolete forms
// are not worth a parser (the pause then falls back to our own back-off). Whole seconds:
// years 0000-9999 fit, where the system clock's own resolution would overflow past 2262.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    const auto number = [&](size_t at, size_t len) -> int {
        int n = 0;
        for (const char c : text.substr(at, len)) {
            if (c < '0' || c > '9') return -1;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
              second = number(23, 2);
    unsigned month = 0;
    while (month < 12 && months[month] != text.substr(8, 3)) ++month;
    if (day < 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
        month == 12 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month + 1},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second};
}

// More than any wait worth keeping: the caller caps it anyway.
constexpr std::chrono::seconds kLongestRetryAfter{999999999};

// Whether libcurl names both a bundle of the system's authorities and their directory, and the
// bundle can be read: then the bundle alone is trusted. Both are written by the system's
// certificate tool from the same authorities (update-ca-certificates on Debian), so this trusts
// what the two would.
bool systemBundleAlone() {
    static const bool alone = [] {
        const std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
        char* bundle = nullptr;
        char* directory = nullptr;
        if (!probe || curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) != CURLE_OK ||
            curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &directory) != CURLE_OK || !bundle || !*bundle ||
            !directory || !*directory) {
            return false;
        }
        std::FILE* file = std::fopen(bundle, "rb");
        if (!file) return false;
        std::fclose(file);
        return true;
    }();
    return alone;
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The window of requests one session keeps in flight: 16 requests, bringing at most 2 MiB (by
// their length limits), keep a worker's line busy up to round trips of about 20 ms and overlap
// the service's own work on shorter ones; more cost memory and CPU per chunk on loopback for
// nothing. Over a longer round trip, with a service that multiplexes (HTTP/2), the window grows
// in proportion, up to 4 times, or the line's latency would cap its throughput.
constexpr std::size_t kBaseInFlight = 16;
constexpr std::int64_t kBaseInFlightBytes = std::int64_t(2) << 20;
constexpr std::chrono::microseconds kBaseRoundTrip{20000};
constexpr double kMaxWindowScale = 4;
constexpr std::size_t kMaxInFlight = static_cast<std::size_t>(kBaseInFlight * kMaxWindowScale);
// Over HTTP/1.1 each request in flight needs a connection of its own, so the window stays at
// these: more connections would load the service itself, and a wait for the first byte cannot
// tell a long line from a service that is slow already (under Wine, a test service answering
// slowly got twice as many connections from every worker and fell behind their time limits).
// Each costs a handshake (two with TLS) when it opens.
constexpr long kMaxConnections = 16;
// A TLS handshake costs both ends CPU (the 48 of 64 this saves took 14 % of the bridge's CPU in
// a 256 MiB run of 64 KiB chunks over HTTPS/1.1 on loopback), and on a short line a worker's
// requests keep 4 connections busy. So an HTTPS service starts with this many, and gets
// kMaxConnections once the first kAnswersToJudge answers all show a wait of `farWait` or more:
// a line that long, or a service that slow, gets all of them. Over HTTP/2 it changes nothing
// (one connection carries the streams); a plain http:// service starts at once with
// kMaxConnections, which cost it no handshake of CPU.
constexpr long kNearConnections = 4;
// Two answers a connection: the first ones come while both ends are still busy with the other
// connections' handshakes (over HTTPS/1.1 on loopback, in 3 of 20 workers' runs all four first
// answers waited 5 ms or more, up to 28 ms; in none all eight). A long line pays a round trip
// more for it.
constexpr int kAnswersToJudge = 2 * kNearConnections;
// How long a stream waits for its sockets before it looks at the stop flag and the time limits.
constexpr int kStreamPollMs = 200;

class CurlSession final : public ChunkSession {
public:
    CurlSession(const HttpFetcherOptions& options, const SessionLimits& limits)
        : options_(options), limits_(limits), single_(newTransfer()) {}

    Status fetch(const std::string& url, FetchedChunk& out) override {
        Transfer& t = *single_;
        if (auto err = begin(t, url, out)) return err;
        const CURLcode rc = curl_easy_perform(t.handle.get());
        return end(t, rc, url);
    }

    std::size_t maxInFlight() const override { return kMaxInFlight; }

    // The window for the round trip seen so far (see kBaseInFlight).
    double windowScale() const {
        if (!multiplexed_ || shortestWait_.count() <= kBaseRoundTrip.count()) return 1;
        return std::min(kMaxWindowScale, static_cast<double>(shortestWait_.count()) / kBaseRoundTrip.count());
    }

    void fetchAll(const FetchNext& next, const FetchDone& done) override {
        if (!multi_ && !startMulti()) return ChunkSession::fetchAll(next, done);
        const auto tell = [&](const FetchRequest& request, Status result) {
            const auto before = std::chrono::steady_clock::now();
            done(request, std::move(result));
            stalled_ += std::chrono::steady_clock::now() - before;
        };
        std::vector<Transfer*> active;
        active.reserve(kMaxInFlight);
        std::int64_t activeBytes = 0;
        std::size_t window = 0;
        std::int64_t windowBytes = 0;
        const auto size = [&] {
            const double scale = windowScale();
            window = static_cast<std::size_t>(kBaseInFlight * scale);
            windowBytes = static_cast<std::int64_t>(static_cast<double>(kBaseInFlightBytes) * scale);
        };
        size();
        const std::atomic<bool>* abort = nullptr;
        const auto bytesOf = [](const FetchedChunk& out) { return std::max<std::int64_t>(out.maxLength, 0); };
        // Starts requests while fewer than the window run and `next` has one that fits in the
        // bytes left, each on a free transfer.
        const auto startMore = [&] {
            while (active.size() < window) {
                const std::int64_t room =
                    active.empty() ? std::numeric_limits<std::int64_t>::max() : windowBytes - activeBytes;
                const auto before = std::chrono::steady_clock::now();
                const std::optional<FetchRequest> request = next(room);
                stalled_ += std::chrono::steady_clock::now() - before;
                if (!request) break;
                Transfer* t = nullptr;
                for (auto& candidate : pool_) {
                    if (!candidate->inMulti) {
                        t = candidate.get();
                        break;
                    }
                }
                if (!t) t = pool_.emplace_back(newTransfer()).get();
                Status err = begin(*t, *request->url, *request->out);
                if (!err) {
                    // Over TLS the handshake soon tells whether the connection takes streams;
                    // a plain http:// one would only tell with its first answer, and every
                    // other request would wait for that.
                    if (const std::string& url = *request->url; url.size() > 6 && equalFold(url.substr(0, 6), "https:")) {
                        curl_easy_setopt(t->handle.get(), CURLOPT_PIPEWAIT, 1L);
                        if (answers_ == 0 && hostConnections_ == kMaxConnections) limitConnections(kNearConnections);
                    }
                    if (curl_multi_add_handle(multi_.get(), t->handle.get()) != CURLM_OK) {
                        err = makeError("failed to fetch chunk: cannot start the transfer");
                    }
                }
                if (err) {
                    tell(*request, std::move(err));
                    continue;
                }
                t->inMulti = true;
                t->request = *request;
                if (!abort) abort = request->out->abort;
                activeBytes += bytesOf(*request->out);
                active.push_back(t);
            }
        };
        bool freed = false;  // a transfer ended since `next` was last asked
        const auto finish = [&](Transfer* t, CURLcode rc) {
            freed = true;
            if (rc == CURLE_OK) noteWait(t->handle.get());
            curl_multi_remove_handle(multi_.get(), t->handle.get());
            t->inMulti = false;
            std::erase(active, t);
            activeBytes -= bytesOf(*t->request.out);
            tell(t->request, end(*t, rc, *t->request.url));
        };
        // Whatever ends the stream (a `done` that throws included), no handle stays in the
        // multi handle: the next stream and the destructor count on it.
        struct Leave {
            CurlSession& self;
            std::vector<Transfer*>& active;
            ~Leave() {
                for (Transfer* t : active) {
                    curl_multi_remove_handle(self.multi_.get(), t->handle.get());
                    t->inMulti = false;
                }
            }
        } leave{*this, active};
        startMore();
        while (!active.empty()) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi_.get(), &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                // The message is gone once its handle leaves the multi handle.
                CURL* handle = msg->easy_handle;
                const CURLcode rc = msg->data.result;
                const auto it = std::find_if(active.begin(), active.end(),
                                             [&](const Transfer* t) { return t->handle.get() == handle; });
                if (it != active.end()) finish(*it, rc);
            }
            if (mc != CURLM_OK) {
                // Nothing in this stream can go on; the worker tries each again on its own.
                while (!active.empty()) {
                    active.front()->state.timedOut = false;
                    finish(active.front(), CURLE_RECV_ERROR);
                }
                break;
            }
            if (abort && abort->load()) {
                // What `next` would give is not asked for.
                while (!active.empty()) finish(active.front(), CURLE_ABORTED_BY_CALLBACK);
                break;
            }
            // Also kept here, not only when curl reports progress: a transfer waiting behind the
            // others for a connection gets no progress calls of its own.
            for (std::size_t i = 0; i < active.size();) {
                Transfer* t = active[i];
                if (!overLimit(t->state)) {
                    ++i;
                    continue;
                }
                t->state.timedOut = true;
                finish(t, CURLE_OPERATION_TIMEDOUT);
            }
            // `next` is asked again only when a transfer has ended: then there is room, and what
            // kept it from giving one (a pause, an empty queue, a large job) may have changed.
            if (freed) {
                freed = false;
                size();
                startMore();
            }
            if (active.empty()) break;
            acknowledgeReads(active);
            curl_multi_poll(multi_.get(), nullptr, 0, kStreamPollMs, nullptr);
        }
    }

private:
    struct Transfer;

    struct State {
        Transfer* owner = nullptr;
        CurlSession* session = nullptr;
        FetchedChunk* out = nullptr;
        Status bodyError;  // why the body was refused while it arrived
        long lastStatus = 0;       // status of the header block being received
        std::string statusText;    // "404 Not Found" of that block
        long finalStatus = 0;      // status of the last complete, non-redirect header block
        bool refusedStatus = false;  // body refused because the status was not 200
        bool reserved = false;
        bool streaming = false;  // the body is handed to `spill` as it arrives
        std::string retryAfter;  // of the header block being received
        bool refusedLocal = false;  // a connection was refused for its local address
        std::string refusedUrl;     // the URL it was for
        std::chrono::steady_clock::time_point started;
        // The session's stalled time when the transfer started: what was spent in callbacks
        // since then is ours, not the service's.
        std::chrono::steady_clock::duration stalledAtStart{0};
        std::int64_t bodyBytes = 0;
        bool timedOut = false;
        bool readSinceWait = false;  // body bytes arrived since the stream last waited
    };

    // One easy handle with its digest and the state of its current request.
    struct Transfer {
        std::unique_ptr<CURL, CurlDeleter> handle;
        Sha256 digest;
        State state;
        char errbuf[CURL_ERROR_SIZE] = {};
        bool inMulti = false;
        FetchRequest request;  // while in the multi handle
    };

    // Before the stream waits: the connections that brought part of a body since the last wait
    // acknowledge it now. A client that sends its next request right after each answer gets its
    // acknowledgements held back by the kernel (20 to 40 ms on Linux), in the hope they ride on
    // that request; a service that sends a chunk's last bytes only once it hears back then waits
    // out the whole delay on a connection with no next request. On loopback nginx held back the
    // last 4 KiB of 64 KiB chunks so, and the last worker of a run waited 20 to 40 ms for each of
    // its last chunks.
    // Over HTTP/2 the client's flow-control updates carry the acknowledgements, and quick ones
    // there only cost both sides CPU (b over HTTPS/2: 96 against 91 ticks, medians of 6).
    void acknowledgeReads(const std::vector<Transfer*>& active) {
        if (multiplexed_) return;
        acked_.clear();
        for (Transfer* t : active) {
            if (!t->state.readSinceWait) continue;
            t->state.readSinceWait = false;
            // libcurl names a transfer's socket only once it has ended; its local port it names
            // while it runs, on a new connection and on a kept one alike.
            long port = 0;
            if (curl_easy_getinfo(t->handle.get(), CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0) continue;
            // Streams of one connection share its socket (before the session has seen its
            // first multiplexed answer).
            if (std::find(acked_.begin(), acked_.end(), port) != acked_.end()) continue;
            acked_.push_back(port);
            if (const auto socket = socketOnPort(static_cast<int>(port))) platform::acknowledgeNow(*socket);
        }
    }

    // The session's socket bound to local `port`; ports are learnt the first time they are asked
    // for, as a socket has none until it connects.
    std::optional<std::uintptr_t> socketOnPort(int port) {
        for (OpenSocket& open : sockets_) {
            if (open.port == 0) open.port = platform::localPortOf(open.socket).value_or(-1);
            if (open.port == port) return open.socket;
        }
        return std::nullopt;
    }

    // Every socket libcurl makes for the session passes here before it connects...
    static int onSocketMade(void* user, curl_socket_t socket, curlsocktype) {
        auto& sockets = static_cast<CurlSession*>(user)->sockets_;
        const auto handle = static_cast<std::uintptr_t>(socket);
        // A socket libcurl closed itself (one that lost the race to connect) left its number
        // behind; whoever gets the number next is another socket.
        std::erase_if(sockets, [&](const OpenSocket& open) { return open.socket == handle; });
        if (sockets.size() >= 4 * static_cast<std::size_t>(kMaxConnections)) sockets.erase(sockets.begin());
        try {
            sockets.push_back({handle, 0});
        } catch (const std::bad_alloc&) {
            // Untracked, it only misses the early acknowledgements.
        }
        return CURL_SOCKOPT_OK;
    }

    // ... and, once connected, leaves through here.
    static int onSocketClosing(void* user, curl_socket_t socket) {
        const auto handle = static_cast<std::uintptr_t>(socket);
        std::erase_if(static_cast<CurlSession*>(user)->sockets_, [&](const OpenSocket& open) { return open.socket == handle; });
        return platform::closeConnectionSocket(handle) ? 0 : 1;
    }

    static std::unique_ptr<Transfer> newTransfer() {
        auto t = std::make_unique<Transfer>();
        t->handle.reset(curl_easy_init());
        return t;
    }

    bool startMulti() {
        multi_.reset(curl_multi_init());
        if (!multi_) return false;
        // HTTP/2 services carry a stream's requests over one connection (PIPEWAIT makes them
        // wait for it rather than open their own); HTTP/1.1 ones get up to kMaxConnections,
        // kept alive for the next stream.
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
        return true;
    }

    std::chrono::steady_clock::duration spent(const State& s) const {
        return std::chrono::steady_clock::now() - s.started - (stalled_ - s.stalledAtStart);
    }
    bool overLimit(const State& s) const { return spent(s) > options_.timeout; }

    // Everything a request needs before it is performed, alone or in a stream.
    Status begin(Transfer& t, const std::string& url, FetchedChunk& out) {
        if (!t.handle) return makeError("failed to fetch chunk: cannot create HTTP client");
        CURL* h = t.handle.get();
        // Reset drops per-request state but keeps the connection cache: connections stay alive.
        curl_easy_reset(h);
        t.state = State{};
        State& s = t.state;
        s.owner = &t;
        s.session = this;
        s.out = &out;
        if (!spares_.empty() && out.body.capacity() < spares_.back().capacity()) {
            out.body.swap(spares_.back());
            // An empty string is no spare: kept, it would hold a place of the few and push out
            // the storage worth keeping.
            if (!ownsStorage(spares_.back())) spares_.pop_back();
        }
        out.body.clear();
        out.sha256Hex.clear();
        out.spilled = 0;
        t.errbuf[0] = '\0';
        out.spillUndigested = false;
        if (!t.digest.start()) return makeError("failed to fetch chunk: cannot start SHA-256");

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Where the system names a proxy (Windows), it decides per chunk host; elsewhere
        // libcurl reads http_proxy, https_proxy and no_proxy itself. An empty text is a
        // direct connection.
        if (const auto proxy = platform::systemProxyFor(url)) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Only http and https, for the first request and for every redirect: curl would
        // otherwise follow file://, dict://, gopher:// and more.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.maxRedirects);
        // The time limit is kept here rather than by curl: the time a receiver spends waiting
        // for the download's speed limit is ours, not the service's, and must not count.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlSession::onTick);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
        s.started = std::chrono::steady_clock::now();
        s.stalledAtStart = stalled_;
        // Worker threads must not get SIGALRM/SIGPIPE from name resolution or dead peers.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // With a directory of authorities named, libcurl reads its authorities anew for every TLS
        // connection; with a file alone it reads them once per multi handle and keeps them. The
        // system's bundle took 21 ms to read here (144 authorities), for each of up to 64
        // connections a run opens over HTTP/1.1.
        if (!options_.caFile.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the file's authorities only
        } else if (systemBundleAlone()) {
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlSession::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlSession::onBody);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receiveBufferFor(out.maxLength));
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &CurlSession::onSocketMade);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CurlSession::onSocketClosing);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
        if (limits_.publicAddressesOnly) {
            // Judged when curl opens the socket, on the address it is about to connect to:
            // nothing is sent to a refused one, and a name that resolves differently the second
            // time cannot slip past.
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &CurlSession::onOpenSocket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &s);
        }
        return std::nullopt;
    }

    // The outcome of a request that curl ended with `rc`.
    Status end(Transfer& t, CURLcode rc, const std::string& url) {
        State& s = t.state;
        FetchedChunk& out = *s.out;
        if (rc != CURLE_OK && s.refusedLocal) {
            return makeError("refused to fetch from a local network address: " +
                             (s.refusedUrl.empty() ? url : s.refusedUrl));
        }
        if (s.refusedStatus) return httpError(s, out);
        if (s.bodyError) return s.bodyError;
        if (rc == CURLE_ABORTED_BY_CALLBACK && !s.timedOut) return makeError("failed to fetch chunk: transfer stopped");
        if (rc != CURLE_OK) {
            out.transient = s.timedOut || transientTransport(rc);
            const std::string cause = s.timedOut ? timeoutText(s) : causeText(t, rc);
            // Once the final 200 header block is complete, any failure is a body failure.
            if (s.finalStatus == 200) return makeError("failed to read response body: " + cause);
            return makeError("failed to fetch chunk: " + cause);
        }
        long code = 0;
        curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code != 200) {
            s.finalStatus = code;
            if (s.statusText.empty()) s.statusText = std::to_string(code);
            return httpError(s, out);
        }
        if (out.spillUndigested) return std::nullopt;  // the taker of the blocks finishes it
        auto digest = t.digest.finishHex();
        if (!digest) return makeError("failed to read response body: cannot finish SHA-256");
        out.sha256Hex = std::move(*digest);
        return std::nullopt;
    }

    static curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
        auto* s = static_cast<State*>(user);
        const HttpFetcherOptions& options = s->session->options_;
        // The address follows the layout every socket API shares: family and port, then for
        // IPv6 the flow label before the address bytes.
        const auto* raw = reinterpret_cast<const unsigned char*>(&address->addr);
        std::span<const std::uint8_t> bytes;
        if (address->family == AF_INET && address->addrlen >= 8) {
            bytes = {raw + 4, 4};
        } else if (address->family == AF_INET6 && address->addrlen >= 24) {
            bytes = {raw + 8, 16};
        }
        const int port = address->addrlen >= 4 ? (raw[2] << 8) | raw[3] : 0;
        const bool allowed = !bytes.empty() && (options.publicAddress ? options.publicAddress(bytes, port)
                                                                      : !isLocalNetworkAddress(bytes));
        if (!allowed) {
            char* url = nullptr;
            curl_easy_getinfo(s->owner->handle.get(), CURLINFO_EFFECTIVE_URL, &url);
            s->refusedLocal = true;
            s->refusedUrl = url ? url : "";
            return CURL_SOCKET_BAD;
        }
        const auto socket = platform::openConnectionSocket(address->family, address->socktype, address->protocol);
        return socket ? static_cast<curl_socket_t>(*socket) : CURL_SOCKET_BAD;
    }

    // Called by curl about once a second and on every progress, also while nothing arrives.
    // A stopped run ends its transfers within that time, as does one over its time limit.
    static int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* s = static_cast<State*>(user);
        if (s->out->abort && s->out->abort->load()) return 1;
        if (!s->session->overLimit(*s)) return 0;
        s->timedOut = true;
        return 1;
    }

    static size_t onHeader(char* data, size_t size, size_t n, void* user) {
        auto* s = static_cast<State*>(user);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found\r\n": keep "404 Not Found".
            s->statusText.clear();
            s->retryAfter.clear();
            s->lastStatus = 0;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = trimSpace(line.substr(sp + 1));
                s->statusText.assign(rest);
                long code = 0;
                for (const char c : rest.substr(0, 3)) {
                    if (c < '0' || c > '9') break;
                    code = code * 10 + (c - '0');
                }
                s->lastStatus = code;
                // HTTP/2 has no reason phrase: give the standard one, as the status text shows.
                if (rest.size() <= 3) {
                    const auto reason = reasonFor(code);
                    if (!reason.empty()) s->statusText = std::string(rest) + " " + std::string(reason);
                }
            }
        } else if (line.size() > 12 && equalFold(line.substr(0, 12), "retry-after:")) {
            s->retryAfter.assign(trimSpace(line.substr(12)));
        } else if (line == "\r\n" || line == "\n") {
            // End of a header block. 1xx and redirects that curl follows are not final.
            const bool interim = s->lastStatus >= 100 && s->lastStatus < 200;
            const bool redirect = s->lastStatus >= 300 && s->lastStatus < 400;
            if (!interim && !redirect) s->finalStatus = s->lastStatus;
        }
        return size * n;
    }

    static size_t onBody(char* data, size_t size, size_t n, void* user) {
        auto* s = static_cast<State*>(user);
        CURL* handle = s->owner->handle.get();
        const size_t len = size * n;
        if (!s->reserved) {
            s->reserved = true;
            long code = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
            if (code != 200) {
                s->finalStatus = code;
                s->refusedStatus = true;
                return CURL_WRITEFUNC_ERROR;  // not read: the status already decides
            }
            curl_off_t length = -1;
            const bool known =
                curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0;
            if (known && s->out->maxLength >= 0 && length > s->out->maxLength) {
                s->bodyError = FetchedChunk::tooLong(s->out->maxLength);
                return CURL_WRITEFUNC_ERROR;
            }
            if (known) {
                // A body that will be spilled needs room for one block and the piece that
                // overflows it, not for all of it.
                s->streaming = s->out->spill && length > curl_off_t(FetchedChunk::kHeldBodyLimit);
                // Decided before a byte of it is hashed here, or not at all.
                s->out->spillUndigested = s->streaming && s->out->spillDigestOffered;
                const curl_off_t room =
                    s->streaming ? curl_off_t(FetchedChunk::kSpillBlock + CURL_MAX_WRITE_SIZE) : length;
                s->out->body.reserve(static_cast<size_t>(std::min(room, kMaxReserve)));
            }
        }
        FetchedChunk& out = *s->out;
        if (out.maxLength >= 0 &&
            out.spilled + static_cast<std::int64_t>(out.body.size() + len) > out.maxLength) {
            s->bodyError = FetchedChunk::tooLong(out.maxLength);
            return CURL_WRITEFUNC_ERROR;
        }
        if (!out.spillUndigested && !s->owner->digest.update({data, len})) return CURL_WRITEFUNC_ERROR;
        out.body.append(data, len);
        s->bodyBytes += static_cast<std::int64_t>(len);
        s->readSinceWait = true;
        if (out.received) {
            // Every transfer of the session waits while this one's receiver does.
            const auto before = std::chrono::steady_clock::now();
            out.received(len);
            s->session->stalled_ += std::chrono::steady_clock::now() - before;
        }
        // Without a length, a body is found to be too large to hold once it outgrows the limit.
        if (out.spill && out.body.size() > FetchedChunk::kHeldBodyLimit) s->streaming = true;
        if (s->streaming && out.body.size() >= FetchedChunk::kSpillBlock) {
            if (auto err = out.spill(out.body)) {
                s->bodyError = std::move(err);
                return CURL_WRITEFUNC_ERROR;
            }
            out.spilled += static_cast<std::int64_t>(out.body.size());
            out.body.clear();
        }
        return len;
    }

    static Status httpError(const State& s, FetchedChunk& out) {
        const long code = s.finalStatus;
        out.httpStatus = code;
        out.transient = code == 408 || code == 429 || (code >= 500 && code <= 599);
        if (out.transient) {
            out.retryAfter = parseRetryAfter(s.retryAfter,
                                             std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        }
        std::string text = s.statusText;
        if (text.empty()) text = std::to_string(s.finalStatus);
        return makeError(format("HTTP %ld: %s", s.finalStatus, text.c_str()));
    }

    static std::string causeText(const Transfer& t, CURLcode rc) {
        std::string cause = curl_easy_strerror(rc);
        if (t.errbuf[0] != '\0') {
            std::string_view detail = trimSpace(t.errbuf);
            cause += ": ";
            cause += detail;
        }
        return cause;
    }

    // Worded as curl words its own time-outs.
    std::string timeoutText(const State& s) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent(s));
        return format("Timeout was reached: Operation timed out after %lld milliseconds with %lld bytes received",
                      static_cast<long long>(ms.count()), static_cast<long long>(s.bodyBytes));
    }

    // The round trip, as the shortest wait from a request sent to its first byte: a service's
    // queue under load only adds to it. A wait of more than a second is not a line's round trip
    // but a service holding its answers back, which more requests in flight would only load
    // further; it tells nothing.
    void noteWait(CURL* handle) {
        curl_off_t sent = 0, first = 0;
        if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
            curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &first) != CURLE_OK || first < sent ||
            first - sent > 1000000) {
            return;
        }
        long version = 0;
        multiplexed_ = curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                       version >= CURL_HTTP_VERSION_2_0;
        const std::chrono::microseconds wait{first - sent};
        if (!sawWait_ || wait < shortestWait_) shortestWait_ = wait;
        sawWait_ = true;
        if (++answers_ == kAnswersToJudge && hostConnections_ < kMaxConnections && shortestWait_ >= options_.farWait) {
            limitConnections(kMaxConnections);
        }
    }

    // The connections a host may have; transfers over the limit wait in the multi handle for
    // one to be free, and once it is raised the next ending transfer sets them all going.
    void limitConnections(long n) {
        hostConnections_ = n;
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, n);
    }

    // The storage of bodies no longer needed, for the next requests: a worker reuses a few
    // buffers for a whole run instead of allocating (and faulting in) one per chunk.
    void recycle(std::string&& body) override {
        if (ownsStorage(body) && spares_.size() < kBaseInFlight * windowScale()) spares_.push_back(std::move(body));
    }

    // Whether a string holds heap storage: an empty one still has room for a few bytes inside.
    static bool ownsStorage(const std::string& s) { return s.capacity() > std::string().capacity(); }

    HttpFetcherOptions options_;
    const SessionLimits limits_;
    // Time spent in receivers' callbacks and in a stream's `done`, during which no transfer of
    // the session moves.
    std::chrono::steady_clock::duration stalled_{0};
    std::vector<std::string> spares_;
    bool sawWait_ = false;
    int answers_ = 0;  // counted by noteWait
    long hostConnections_ = kMaxConnections;  // see kNearConnections
    bool multiplexed_ = false;  // the last answer came as a stream of a shared connection
    std::chrono::microseconds shortestWait_{0};  // see noteWait
    std::vector<long> acked_;  // ports, by acknowledgeReads, kept for its storage
    struct OpenSocket {
        std::uintptr_t socket;
        int port;  // local; 0 not asked yet, -1 unknown
    };
    // The sockets libcurl made for the session and has not closed. Declared before the handles
    // whose connections close into it as they go.
    std::vector<OpenSocket> sockets_;
    std::unique_ptr<Transfer> single_;                // for `fetch`
    std::vector<std::unique_ptr<Transfer>> pool_;  // for `fetchAll`, made on first use
    std::unique_ptr<CURLM, MultiDeleter> multi_;
};

class CurlFetcher final : public ChunkFetcher {
public:
    explicit CurlFetcher(HttpFetcherOptions options) : options_(options) { initCurlOnce(); }
    std::unique_ptr<ChunkSession> newSession(const SessionLimits& limits) override {
        return std::make_unique<CurlSession>(options_, limits);
    }

    // Where libcurl is loaded on first use, loading it (some thirty libraries, and TLS set up)
    // took the first request of a restarted download tens of milliseconds; loaded while the
    // request's body still arrives, it is ready when the workers start. Once per fetcher:
    // afterwards a handle made and dropped costs next to nothing.
    void prepare() override {
        std::call_once(prepared_, [this] {
            try {
                preparing_ = std::async(std::launch::async, [] {
                    if (CURL* h = curl_easy_init()) curl_easy_cleanup(h);
                });
            } catch (const std::system_error&) {
                // No thread to be had: the first session loads it.
            }
        });
    }

private:
    HttpFetcherOptions options_;
    std::once_flag prepared_;
    std::future<void> preparing_;  // waited for when the fetcher goes
};

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::sys_seconds now) {
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        if (value.size() > 9) return kLongestRetryAfter;
        std::int64_t n = 0;
        for (const char c : value) n = n * 10 + (c - '0');
        return std::chrono::seconds(n);
    }
    const auto when = parseHttpDate(value);
    if (!when) return std::nullopt;
    // Both sides in whole seconds, so no date a service can write overflows the difference.
    return std::clamp(*when - now, std::chrono::seconds(0), kLongestRetryAfter);
}

std::shared_ptr<ChunkFetcher> makeHttpFetcher(HttpFetcherOptions options) {
    return std::make_shared<CurlFetcher>(options);
}

HttpFetcherOptions httpFetcherOptionsFromEnvironment() {
    HttpFetcherOptions options;
    options.caFile = platform::getEnv("BRIDGE_DEV_CA_FILE");
    if (!options.caFile.empty()) {
        log::printf("Warning: BRIDGE_DEV_CA_FILE=%s: chunk services are verified against this file's authorities only",
                    options.caFile.c_str());
    }
    return options;
}

}  // namespace tolvane
