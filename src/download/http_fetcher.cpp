#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <memory>
#include <string_view>

// Every libcurl function used here needs its forwarder in src/app/curl_delay_load.cpp (see
// the header).
#include <curl/curl.h>
#include <openssl/evp.h>

#include "common/log.h"
#include "common/strings.h"
#include "download/http_fetcher.h"
#include "download/local_address.h"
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
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reserving from Content-Length saves re-growing the body, but a hostile length must not
// make us allocate gigabytes before a byte arrives.
constexpr curl_off_t kMaxReserve = curl_off_t(256) << 20;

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

std::string hex(const unsigned char* data, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
    return out;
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

class CurlSession final : public ChunkSession {
public:
    CurlSession(const HttpFetcherOptions& options, const SessionLimits& limits)
        : handle_(curl_easy_init()), md_(EVP_MD_CTX_new()), options_(options), limits_(limits) {}

    Status fetch(const std::string& url, FetchedChunk& out) override {
        if (!handle_ || !md_) return makeError("failed to fetch chunk: cannot create HTTP client");
        CURL* h = handle_.get();
        // Reset drops per-request state but keeps the connection cache: connections stay alive.
        curl_easy_reset(h);
        state_ = State{};
        state_.out = &out;
        if (out.body.capacity() < spare_.capacity()) out.body.swap(spare_);
        out.body.clear();
        out.sha256Hex.clear();
        out.spilled = 0;
        errbuf_[0] = '\0';
        if (EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
            return makeError("failed to fetch chunk: cannot start SHA-256");
        }
        state_.md = md_.get();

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
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state_);
        state_.started = std::chrono::steady_clock::now();
        state_.limit = options_.timeout;
        // Worker threads must not get SIGALRM/SIGPIPE from name resolution or dead peers.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlSession::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &state_);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlSession::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state_);
        state_.handle = h;
        if (limits_.publicAddressesOnly) {
            // Judged when curl opens the socket, on the address it is about to connect to:
            // nothing is sent to a refused one, and a name that resolves differently the second
            // time cannot slip past.
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &CurlSession::onOpenSocket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
        }

        const CURLcode rc = curl_easy_perform(h);

        if (rc != CURLE_OK && state_.refusedLocal) {
            return makeError("refused to fetch from a local network address: " +
                             (state_.refusedUrl.empty() ? url : state_.refusedUrl));
        }
        if (state_.refusedStatus) return httpError(out);
        if (state_.bodyError) return state_.bodyError;
        if (rc == CURLE_ABORTED_BY_CALLBACK && !state_.timedOut) return makeError("failed to fetch chunk: transfer stopped");
        if (rc != CURLE_OK) {
            out.transient = state_.timedOut || transientTransport(rc);
            const std::string cause = state_.timedOut ? timeoutText() : causeText(rc);
            // Once the final 200 header block is complete, any failure is a body failure.
            if (state_.finalStatus == 200) return makeError("failed to read response body: " + cause);
            return makeError("failed to fetch chunk: " + cause);
        }
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code != 200) {
            state_.finalStatus = code;
            if (state_.statusText.empty()) state_.statusText = std::to_string(code);
            return httpError(out);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) {
            return makeError("failed to read response body: cannot finish SHA-256");
        }
        out.sha256Hex = hex(digest, len);
        return std::nullopt;
    }

private:
    struct State {
        CURL* handle = nullptr;
        EVP_MD_CTX* md = nullptr;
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
        std::chrono::milliseconds limit{0};
        std::chrono::steady_clock::duration excluded{0};  // spent in the receiver's callback
        std::int64_t bodyBytes = 0;
        bool timedOut = false;
    };

    static curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
        auto* self = static_cast<CurlSession*>(user);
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
        const bool allowed = !bytes.empty() && (self->options_.publicAddress
                                                    ? self->options_.publicAddress(bytes, port)
                                                    : !isLocalNetworkAddress(bytes));
        if (!allowed) {
            char* url = nullptr;
            curl_easy_getinfo(self->handle_.get(), CURLINFO_EFFECTIVE_URL, &url);
            self->state_.refusedLocal = true;
            self->state_.refusedUrl = url ? url : "";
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
        if (std::chrono::steady_clock::now() - s->started - s->excluded <= s->limit) return 0;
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
        const size_t len = size * n;
        if (!s->reserved) {
            s->reserved = true;
            long code = 0;
            curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &code);
            if (code != 200) {
                s->finalStatus = code;
                s->refusedStatus = true;
                return CURL_WRITEFUNC_ERROR;  // not read: the status already decides
            }
            curl_off_t length = -1;
            const bool known =
                curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0;
            if (known && s->out->maxLength >= 0 && length > s->out->maxLength) {
                s->bodyError = FetchedChunk::tooLong(s->out->maxLength);
                return CURL_WRITEFUNC_ERROR;
            }
            if (known) {
                // A body that will be spilled needs room for one block and the piece that
                // overflows it, not for all of it.
                s->streaming = s->out->spill && length > curl_off_t(FetchedChunk::kHeldBodyLimit);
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
        if (EVP_DigestUpdate(s->md, data, len) != 1) return CURL_WRITEFUNC_ERROR;
        out.body.append(data, len);
        s->bodyBytes += static_cast<std::int64_t>(len);
        if (out.received) {
            const auto before = std::chrono::steady_clock::now();
            out.received(len);
            s->excluded += std::chrono::steady_clock::now() - before;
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

    Status httpError(FetchedChunk& out) const {
        const long code = state_.finalStatus;
        out.httpStatus = code;
        out.transient = code == 408 || code == 429 || (code >= 500 && code <= 599);
        if (out.transient) {
            out.retryAfter = parseRetryAfter(state_.retryAfter,
                                             std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        }
        std::string text = state_.statusText;
        if (text.empty()) text = std::to_string(state_.finalStatus);
        return makeError(format("HTTP %ld: %s", state_.finalStatus, text.c_str()));
    }

    std::string causeText(CURLcode rc) const {
        std::string cause = curl_easy_strerror(rc);
        if (errbuf_[0] != '\0') {
            std::string_view detail = trimSpace(errbuf_);
            cause += ": ";
            cause += detail;
        }
        return cause;
    }

    // Worded as curl words its own time-outs.
    std::string timeoutText() const {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - state_.started - state_.excluded);
        return format("Timeout was reached: Operation timed out after %lld milliseconds with %lld bytes received",
                      static_cast<long long>(spent.count()), static_cast<long long>(state_.bodyBytes));
    }

    void recycle(std::string&& body) override { spare_ = std::move(body); }

    std::unique_ptr<CURL, CurlDeleter> handle_;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md_;
    HttpFetcherOptions options_;
    const SessionLimits limits_;
    State state_;
    std::string spare_;  // the last body's storage, for the next one
    char errbuf_[CURL_ERROR_SIZE] = {};
};

class CurlFetcher final : public ChunkFetcher {
public:
    explicit CurlFetcher(HttpFetcherOptions options) : options_(options) { initCurlOnce(); }
    std::unique_ptr<ChunkSession> newSession(const SessionLimits& limits) override {
        return std::make_unique<CurlSession>(options_, limits);
    }

private:
    HttpFetcherOptions options_;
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
