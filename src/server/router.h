#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"

namespace tolvane {

// How a route's handler must be run by the connection that received the request.
enum class RouteKind {
    Inline,     // quick and non-blocking: runs on the connection's I/O thread
    Blocking,   // may wait (a full broadcast queue, a large body to decode): runs off the I/O threads
    WebSocket,  // takes over the connection: handled by the transport after the upgrade checks
};

// Takes a request's body part by part, in order, as it arrives.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual void write(std::string_view part) = 0;
};

struct Route {
    std::string path;
    std::vector<std::string> methods;  // empty: any method
    RouteKind kind = RouteKind::Inline;
    std::function<Response(const Request&)> handler;  // unset for RouteKind::WebSocket
    // Optional, for a Blocking route whose large body is worth decoding while it arrives rather
    // than after it: a connection that receives a body of declared length opens a stream on the
    // headers and that length, feeds it each part on the blocking pool, then runs
    // `streamedHandler` with the request (its body left empty) in place of `handler`.
    std::function<std::unique_ptr<BodyStream>(const Request& header, std::uint64_t length)> openBody;
    std::function<Response(const Request&, BodyStream&)> streamedHandler;
};

// The target of a request split into its decoded path and its raw query.
struct RequestTarget {
    std::string path;
    std::string query;  // without '?'; empty when absent
    bool hasQuery = false;
};

// Parses an origin-form or absolute-form request target; empty when it is malformed.
std::optional<RequestTarget> parseTarget(std::string_view target);

// The canonical form of a request's URL path: rooted, no empty, "." or ".." segments; a
// trailing slash is kept (so "/health/" stays distinct from "/health").
std::string cleanUrlPath(std::string_view path);

// Exact-path routing with per-route method lists. Transport-free; built before serving
// starts and read-only afterwards.
class Router {
public:
    void add(Route route);

    struct Match {
        std::optional<Response> reply;  // the router answered: 400, 301, 404 or 405
        const Route* route = nullptr;   // else the matched route
        std::string path;               // the request's decoded path
    };

    // Steps in order: malformed target (400), non-canonical path (301 to the canonical
    // one), no route with exactly this path (404 "404 page not found"), method not in the
    // route's list (405, empty body). Method names compare exactly, so "get" is refused.
    Match match(const Request& request) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace tolvane
