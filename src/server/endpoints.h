#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/downloader.h"
#include "server/download_messages.h"
#include "server/http_message.h"
#include "server/origin_policy.h"
#include "server/router.h"

namespace tolvane {

// What the handlers need from the service around them.
struct EndpointServices {
    // Queues one encoded message for every WebSocket client; false when it was dropped.
    std::function<bool(std::string message)> publish;
    // Runs an accepted download on a thread of its own, its chunk connections within
    // `limits`; throws when that thread cannot be made (the claim is then given back).
    std::function<void(Downloader::RunClaim claim, DownloadRequest request, SessionLimits limits)> startDownload;
    // Told of every pause (true) and resume (false), after the engine. May be empty.
    std::function<void(bool paused)> pausedChanged;
    // Cancels the engine's run and anything kept of it. Empty: the engine's Cancel alone.
    std::function<void()> cancel;
};

// The loopback API as functions from a request to a response, free of any transport: the
// route table, the Host guard, the origin middleware, the handlers and the checks before a
// WebSocket upgrade. Built before serving starts; any thread may use it afterwards.
class Endpoints {
public:
    Endpoints(std::shared_ptr<Downloader> downloader, OriginPolicy policy, EndpointServices services);
    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;

    // What happens to a request before a handler runs: the Host guard (421), the router
    // (400, 301, 404, 405), then the origin middleware (204, 403).
    struct Routed {
        std::optional<Response> reply;  // answered before any handler
        const Route* route = nullptr;   // else the handler to run
        HeaderEdits edits;              // the middleware's headers, for the handler's response
        std::string path;
    };
    // Looks at the method, target and headers only, so it runs before the body is read.
    Routed route(const Request& request) const;

    // route() and the handler, with the middleware's headers on the handler's response. For
    // /ws it returns the refusal of the upgrade, or 101 without performing any upgrade.
    Response serve(const Request& request) const;

    // The checks before the WebSocket handshake: method, upgrade headers, origin. Returns the
    // error reply and sets `error` when the upgrade is refused.
    std::optional<Response> checkWebSocketUpgrade(const Request& request, std::string_view path,
                                                  std::string& error) const;

    const OriginPolicy& originPolicy() const { return policy_; }

private:
    Response handleHealth(const Request& request) const;
    Response handleProgress(const Request& request) const;
    Response handlePause(const Request& request) const;
    Response handleResume(const Request& request) const;
    Response handleCancel(const Request& request) const;
    Response handleDownload(const Request& request) const;
    Response handleStreamedDownload(const Request& request, BodyStream& body) const;
    // What follows the decoding of a download request, whichever way it was decoded.
    Response startDownload(const Request& request, Status decoding, DownloadRequest decoded) const;

    const std::shared_ptr<Downloader> downloader_;
    const OriginPolicy policy_;
    const EndpointServices services_;
    Router router_;
};

}  // namespace tolvane
