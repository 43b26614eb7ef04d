/*
 * Answers HTTP requests by routing each one, running its handler and turning the outcome into a
 * reply. The constructor fills the router, binding each handler to this object. A request passes
 * the host guard, then the router, then the origin policy, and the first of these to answer ends
 * its journey. Download requests arrive either with a whole body or through a stream decoded piece
 * by piece, and both ways meet in startDownload, which claims the run, announces it and hands it
 * over. Handlers are const and keep no state of their own: they act through the shared downloader
 * and the service callbacks.
 */
#include "server/endpoints.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "server/host_guard.h"

namespace tolvane {

namespace {

// The status starts as 200. Callers that report a failure change it afterwards with result(), and
// the JSON content type stays in place.
Response jsonReply(const Request& request, std::string body) {
    Response res = makeReply(request, http::status::ok, std::move(body));
    res.set(http::field::content_type, "application/json");
    return res;
}

// Whether a comma-separated header holds `token`, ignoring letter case.
bool hasToken(const Request& request, http::field name, std::string_view token) {
    // A header may be sent on several lines. Fields of the same name follow each other in the
    // container, so the walk can stop at the first different name.
    for (auto it = request.find(name); it != request.end() && it->name() == name; ++it) {
        std::string_view rest = it->value();
        while (true) {
            const auto comma = rest.find(',');
            // When no comma is left, substr takes all of the rest. "keep-alive, Upgrade" is tried
            // as "keep-alive", then as " Upgrade", which matches "upgrade" once trimmed and
            // case-folded.
            if (equalFold(trimSpace(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// A Sec-WebSocket-Key is the base64 form of 16 bytes: 22 characters and "==".
bool validKey(std::string_view key) {
    key = trimSpace(key);
    // The size test must come first: substr(22) throws on a string shorter than 22 characters.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (char c : key.substr(0, 22)) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        if (!base64) return false;
    }
    return true;
}

// The client sees just the reason phrase, such as "Forbidden" for 403. The detailed cause travels
// in the error string of checkWebSocketUpgrade instead.
Response upgradeRefusal(const Request& request, http::status status) {
    Response res = makeReply(request, status, std::string(http::obsolete_reason(status)) + "\n");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::sec_websocket_version, "13");
    return res;
}

// A download request decoded as its body arrives: a 20 MB manifest is ready when its last
// byte is, and the body is never held whole.
class DownloadBody : public BodyStream {
public:
    explicit DownloadBody(std::uint64_t length)
        : decoder_(downloadRequestBudget(size(length)), size(length)) {}
    void write(std::string_view part) override { decoder_.write(part); }
    Status finish(DownloadRequest& out) { return decoder_.finish(out); }

private:
    // Clamps before narrowing, so a huge length cannot wrap. With a 32-bit size_t, 4 GiB would
    // become 0; here it becomes 1073741823, a quarter of the maximum.
    static std::size_t size(std::uint64_t length) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(length, std::numeric_limits<std::size_t>::max() / 4));
    }
    DownloadRequestDecoder decoder_;
};

}  // namespace

Endpoints::Endpoints(std::shared_ptr<Downloader> downloader, OriginPolicy policy, EndpointServices services)
    : downloader_(std::move(downloader)), policy_(std::move(policy)), services_(std::move(services)) {
    // Each bound handler captures this, so the Endpoints object must outlive the router's use of
    // it and stay at the same address.
    auto bind = [this](Response (Endpoints::*handler)(const Request&) const) {
        return [this, handler](const Request& request) { return (this->*handler)(request); };
    };
    router_.add({"/health", {"GET", "OPTIONS"}, RouteKind::Inline, bind(&Endpoints::handleHealth)});
    Route download{"/download", {"POST", "OPTIONS"}, RouteKind::Blocking, bind(&Endpoints::handleDownload)};
    // Transfers are prepared before the stream is created, hence before any of the body is
    // decoded. The plain handler given above serves requests whose body is already whole.
    download.openBody = [this](const Request&, std::uint64_t length) -> std::unique_ptr<BodyStream> {
        downloader_->prepareTransfers();
        return std::make_unique<DownloadBody>(length);
    };
    download.streamedHandler = [this](const Request& request, BodyStream& body) {
        return handleStreamedDownload(request, body);
    };
    router_.add(std::move(download));
    router_.add({"/pause", {"POST", "OPTIONS"}, RouteKind::Blocking, bind(&Endpoints::handlePause)});
    router_.add({"/resume", {"POST", "OPTIONS"}, RouteKind::Blocking, bind(&Endpoints::handleResume)});
    router_.add({"/cancel", {"POST", "OPTIONS"}, RouteKind::Blocking, bind(&Endpoints::handleCancel)});
    router_.add({"/progress", {"GET", "OPTIONS"}, RouteKind::Inline, bind(&Endpoints::handleProgress)});
    // There is no handler to call here, so code that dispatches a route must test its kind first,
    // as serve does.
    router_.add({"/ws", {}, RouteKind::WebSocket, nullptr});
}

// The caller must look at reply first: route is set only when the guard, the router and the policy
// have all let the request through.
Endpoints::Routed Endpoints::route(const Request& request) const {
    Routed routed;
    // Before everything else, so a page on a rebound name learns nothing, not even which
    // paths exist.
    if (auto refused = hostGuard(request)) {
        routed.reply = std::move(*refused);
        return routed;
    }
    Router::Match match = router_.match(request);
    // Taken before the reply test, so the path is known even when the router itself answers.
    routed.path = std::move(match.path);
    if (match.reply) {
        routed.reply = std::move(match.reply);
        return routed;
    }
    // The policy may record edits without answering. They have to reach whatever reply is made
    // later, which is why they travel in the result beside the route.
    if (auto answered = policy_.middleware(request, routed.path, routed.edits)) {
        routed.reply = std::move(answered);
        return routed;
    }
    routed.route = match.route;
    return routed;
}

Response Endpoints::serve(const Request& request) const {
    Routed routed = route(request);
    // A reply made during routing goes out as it stands; the edits are applied only to replies
    // produced below.
    if (routed.reply) return std::move(*routed.reply);
    if (routed.route->kind == RouteKind::WebSocket) {
        std::string error;
        if (auto refusal = checkWebSocketUpgrade(request, routed.path, error)) {
            routed.edits.applyTo(*refusal);
            return std::move(*refusal);
        }
        return makeReply(request, http::status::switching_protocols);
    }
    Response res = routed.route->handler(request);
    routed.edits.applyTo(res);
    return res;
}

Response Endpoints::handleHealth(const Request& request) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return jsonReply(request, json::ObjectEncoder()
                                  .field("status", "healthy")
                                  .field("time", static_cast<std::int64_t>(now.count()))
                                  .field("version", TOLVANE_VERSION)
                                  .line());
}

Response Endpoints::handleProgress(const Request& request) const {
    return jsonReply(request, encodeJson(downloader_->GetProgress()) + "\n");
}

// Engine first, notice second, reply last: when the page has its reply, the notice is queued.
Response Endpoints::handlePause(const Request& request) const {
    downloader_->Pause();
    // pausedChanged may be empty, so it is tested, while publish is called directly and must be
    // set.
    if (services_.pausedChanged) services_.pausedChanged(true);
    services_.publish(json::ObjectEncoder().field("isPaused", true).field("type", "paused").line());
    return jsonReply(request,
                     json::ObjectEncoder().field("message", "Workers paused").field("status", "paused").line());
}

// Keeps the order used for pausing. The current state is not checked, so a repeated resume
// publishes its notice again.
Response Endpoints::handleResume(const Request& request) const {
    downloader_->Resume();
    if (services_.pausedChanged) services_.pausedChanged(false);
    services_.publish(json::ObjectEncoder().field("isPaused", false).field("type", "resumed").line());
    return jsonReply(request,
                     json::ObjectEncoder().field("message", "Workers resumed").field("status", "resumed").line());
}

// The run's own end brings the pages its "error" message, named and with the progress's
// Error "download cancelled"; like a pause, a cancel with no run under way is no failure.
Response Endpoints::handleCancel(const Request& request) const {
    // The cancel service replaces the direct call rather than adding to it, so a service that is
    // set has to stop the run itself.
    if (services_.cancel) {
        services_.cancel();
    } else {
        downloader_->Cancel();
    }
    return jsonReply(request,
                     json::ObjectEncoder().field("message", "Download cancelled").field("status", "cancelled").line());
}

Response Endpoints::handleDownload(const Request& request) const {
    DownloadRequest decoded;
    Status decoding = decodeDownloadRequest(request.body(), decoded);
    return startDownload(request, std::move(decoding), std::move(decoded));
}

Response Endpoints::handleStreamedDownload(const Request& request, BodyStream& body) const {
    DownloadRequest decoded;
    // The cast is unchecked: body must be the stream made by this route's openBody, and any other
    // type is undefined behaviour. Call this after the last write.
    Status decoding = static_cast<DownloadBody&>(body).finish(decoded);
    return startDownload(request, std::move(decoding), std::move(decoded));
}

Response Endpoints::startDownload(const Request& request, Status decoding, DownloadRequest decoded) const {
    // A Status that tests true holds an error. Returning here, before the claim, means a malformed
    // request neither disturbs a run in progress nor broadcasts anything.
    if (auto err = decoding) {
        // Deliberately without Content-Type, unlike the success reply.
        return makeReply(request, http::status::bad_request,
                         encodeJson(DownloadResponse{"error", "", "Invalid request: " + err->message}));
    }
    // Claimed before the reply, so of two concurrent requests exactly one is "started"; the
    // refused one is not a failure of the run in progress, so nothing is broadcast for it.
    auto claim = downloader_->claimRun();
    if (!claim) {
        Response res = jsonReply(request, encodeJson(DownloadResponse{"error", "", "download already in progress"}));
        res.result(http::status::conflict);
        return res;
    }
    // Before the reply: a page that polls right after it must find its own run, not the end of
    // the previous one (which may have had the same name).
    downloader_->announceRun(*claim, decoded.Manifest);
    // Kept for the error message: the request itself moves into the run.
    std::string productId = decoded.Manifest.ProductId;
    std::string version = decoded.Manifest.Version;
    try {
        // The request's origin decides whether this run is limited to public addresses. A missing
        // Origin header reads as an empty string.
        const SessionLimits limits{.publicAddressesOnly = policy_.publicSourcesOnly(request[http::field::origin])};
        services_.startDownload(std::move(*claim), std::move(decoded), limits);
    } catch (const std::exception& e) {
        log::printf("Download error: %s", e.what());
        services_.publish(encodeJson(ProgressUpdate::error(std::move(productId), std::move(version))));
        Response res = jsonReply(request, encodeJson(DownloadResponse{"error", "", e.what()}));
        res.result(http::status::internal_server_error);
        return res;
    }
    // Reached once startDownload returns without throwing; it says nothing about how the transfer
    // will end.
    return jsonReply(request, encodeJson(DownloadResponse{"started", "Download started successfully", ""}));
}

// An empty result means the upgrade may proceed, and error is written only on refusal. The first
// failed check decides the status: a POST without the upgrade tokens gets 400, while one that has
// them gets 405.
std::optional<Response> Endpoints::checkWebSocketUpgrade(const Request& request, std::string_view path,
                                                         std::string& error) const {
    const char* notWebSocket = "websocket: the client is not using the websocket protocol: ";
    if (!hasToken(request, http::field::connection, "upgrade")) {
        error = std::string(notWebSocket) + "'upgrade' token not found in 'Connection' header";
        return upgradeRefusal(request, http::status::bad_request);
    }
    if (!hasToken(request, http::field::upgrade, "websocket")) {
        error = std::string(notWebSocket) + "'websocket' token not found in 'Upgrade' header";
        return upgradeRefusal(request, http::status::bad_request);
    }
    if (request.method_string() != "GET") {
        error = std::string(notWebSocket) + "request method is not GET";
        return upgradeRefusal(request, http::status::method_not_allowed);
    }
    if (!hasToken(request, http::field::sec_websocket_version, "13")) {
        error = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
        return upgradeRefusal(request, http::status::bad_request);
    }
    // Checked before the key, so a request with both a refused origin and a bad key gets 403, not
    // 400.
    if (!policy_.allowWebSocket(request, path)) {
        // The origin is what a person needs to decide whether to allow it.
        error = "websocket: request origin not allowed by the origin check (origin " +
                quote(std::string(request[http::field::origin])) + ")";
        return upgradeRefusal(request, http::status::forbidden);
    }
    // A missing key reads as an empty string, fails the length test and is refused with 400.
    if (!validKey(request[http::field::sec_websocket_key])) {
        error = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                "16-byte in length";
        return upgradeRefusal(request, http::status::bad_request);
    }
    return std::nullopt;
}

}  // namespace tolvane
