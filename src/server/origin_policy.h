#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/http_message.h"

namespace tolvane {

// Which web pages may use the loopback API: a set of allowed origins and the host names
// derived from them, plus the debug flag that logs each decision. Built once from the
// environment when a server is made and read-only afterwards, so any thread may read it.
class OriginPolicy {
public:
    enum class Match { None, Exact, Host };

    // Reads BRIDGE_DEBUG_CORS, BRIDGE_ALLOWED_ORIGINS and BRIDGE_ALLOW_LOCAL_SOURCES.
    static OriginPolicy fromEnvironment();
    // The same from given texts; a null value stands for an unset variable.
    static OriginPolicy fromValues(const char* debugCors, const char* allowedOrigins,
                                   const char* allowLocalSources = nullptr);

    // The origin rule. `matchedHost` receives the host name of a host match.
    Match match(std::string_view origin, std::string* matchedHost = nullptr) const;

    // The middleware that runs before every matched route's handler: a reply when it answers
    // the request itself (preflight 204, refused origin 403), else no reply; `edits` receives
    // the grant, methods and headers lines for the handler's response (also present in the
    // middleware's own reply).
    std::optional<Response> middleware(const Request& request, std::string_view path, HeaderEdits& edits) const;

    // The origin check of the WebSocket upgrade on /ws.
    bool allowWebSocket(const Request& request, std::string_view path) const;

    // Host name of a URL without port or IPv6 brackets; empty when the text does not parse
    // as a URL with a host part.
    static std::string hostNameOf(std::string_view url);

    // Whether a download asked for by a request with this Origin header may fetch chunks only
    // from public addresses: a page on another machine reaches no further through the bridge
    // than its browser lets it (not loopback, not the local network). Requests without an
    // Origin (local programs) and pages on this machine keep their reach, and so does every
    // request when BRIDGE_ALLOW_LOCAL_SOURCES is on (a store that serves chunks from a
    // private network).
    bool publicSourcesOnly(std::string_view origin) const;

    const std::set<std::string>& origins() const { return origins_; }
    const std::set<std::string>& allowedHosts() const { return allowedHosts_; }
    bool corsDebug() const { return corsDebug_; }

private:
    std::set<std::string> origins_;
    std::set<std::string> allowedHosts_;
    bool corsDebug_ = false;
    bool allowLocalSources_ = false;
};

// Built-in vendor origins, used when BRIDGE_ALLOWED_ORIGINS is unset or blank.
inline constexpr const char* kBuiltinOrigins[] = {
    "https://tolvane.example",      "https://tolvane-store.example", "https://www.tolvane.example",
    "http://localhost:5173",        "http://localhost:8787",         "https://localhost:5173",
    "https://localhost:8787",
};

}  // namespace tolvane
