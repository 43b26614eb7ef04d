#include "server/origin_policy.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "download/local_address.h"

namespace tolvane {

namespace {

std::string fieldValue(const Request& request, http::field name) {
    auto it = request.find(name);
    return it == request.end() ? std::string() : std::string(it->value());
}

std::string fieldValue(const Request& request, std::string_view name) {
    auto it = request.find(name);
    return it == request.end() ? std::string() : std::string(it->value());
}

}  // namespace

OriginPolicy OriginPolicy::fromEnvironment() {
    return fromValues(std::getenv("BRIDGE_DEBUG_CORS"), std::getenv("BRIDGE_ALLOWED_ORIGINS"),
                      std::getenv("BRIDGE_ALLOW_LOCAL_SOURCES"));
}

namespace {
bool switchedOn(const char* value) {
    const std::string_view text = trimSpace(value == nullptr ? "" : value);
    return equalFold(text, "1") || equalFold(text, "true") || equalFold(text, "yes");
}
}  // namespace

OriginPolicy OriginPolicy::fromValues(const char* debugCors, const char* allowedOrigins,
                                      const char* allowLocalSources) {
    OriginPolicy policy;
    policy.corsDebug_ = switchedOn(debugCors);
    policy.allowLocalSources_ = switchedOn(allowLocalSources);

    const std::string_view configured = trimSpace(allowedOrigins == nullptr ? "" : allowedOrigins);
    if (!configured.empty()) {
        // A configured list replaces the built-in one even when no entry survives, so a
        // lone comma allows no origin at all.
        std::string_view rest = configured;
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view piece = trimSpace(rest.substr(0, comma));
            if (!piece.empty()) policy.origins_.emplace(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else {
        for (const char* origin : kBuiltinOrigins) policy.origins_.emplace(origin);
    }

    for (const auto& origin : policy.origins_) {
        std::string host = hostNameOf(origin);
        if (!host.empty()) policy.allowedHosts_.insert(std::move(host));
    }
    return policy;
}

bool OriginPolicy::publicSourcesOnly(std::string_view origin) const {
    return !allowLocalSources_ && !origin.empty() && !isLocalOrigin(origin);
}

std::string OriginPolicy::hostNameOf(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return {};
    // host_address() is the host without port, and an IPv6 literal without its brackets.
    return parsed->host_address();
}

OriginPolicy::Match OriginPolicy::match(std::string_view origin, std::string* matchedHost) const {
    if (origin.empty()) return Match::None;
    if (origins_.count(std::string(origin)) != 0) return Match::Exact;
    std::string host = hostNameOf(origin);
    if (host.empty() || allowedHosts_.count(host) == 0) return Match::None;
    if (matchedHost != nullptr) *matchedHost = std::move(host);
    return Match::Host;
}

std::optional<Response> OriginPolicy::middleware(const Request& request, std::string_view path,
                                                 HeaderEdits& edits) const {
    const std::string origin = fieldValue(request, http::field::origin);
    const std::string method(request.method_string());
    bool refused = false;
    if (!origin.empty()) {
        if (match(origin) != Match::None) {
            edits.set("Access-Control-Allow-Origin", origin);
            edits.append("Vary", "Origin");
            edits.set("Access-Control-Allow-Credentials", "true");
            if (corsDebug_) {
                log::printf("[CORS] Origin allowed: %s method=%s path=%.*s", origin.c_str(), method.c_str(),
                            int(path.size()), path.data());
            }
        } else {
            refused = true;
            if (corsDebug_) {
                log::printf("[CORS] Origin rejected: %s method=%s path=%.*s", origin.c_str(), method.c_str(),
                            int(path.size()), path.data());
            }
        }
    }

    edits.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    const std::string requestedHeaders = fieldValue(request, http::field::access_control_request_headers);
    if (!requestedHeaders.empty()) {
        edits.set("Access-Control-Allow-Headers", requestedHeaders);
        edits.append("Vary", "Access-Control-Request-Headers");
    } else {
        edits.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
    }

    // Method names compare exactly: the router already refused anything but upper case.
    if (request.method_string() == "OPTIONS") {
        if (equalFold(fieldValue(request, "Access-Control-Request-Private-Network"), "true")) {
            // Granted whatever the origin: without Allow-Origin the browser stops anyway.
            edits.set("Access-Control-Allow-Private-Network", "true");
            if (corsDebug_) {
                log::printf("[CORS] PNA preflight allowed for origin=%s path=%.*s", origin.c_str(), int(path.size()),
                            path.data());
            }
        }
        Response res = makeReply(request, http::status::no_content);
        edits.applyTo(res);
        return res;
    }

    if (refused && path != "/ws") {
        Response res = makeReply(request, http::status::forbidden);
        edits.applyTo(res);
        return res;
    }
    return std::nullopt;
}

bool OriginPolicy::allowWebSocket(const Request& request, std::string_view path) const {
    const std::string origin = fieldValue(request, http::field::origin);
    const int pathLen = int(path.size());
    if (origin.empty()) {
        if (corsDebug_) log::printf("[WS] No Origin header; allowing connection path=%.*s", pathLen, path.data());
        return true;
    }
    std::string host;
    switch (match(origin, &host)) {
        case Match::Exact:
            if (corsDebug_) log::printf("[WS] Origin allowed (exact): %s path=%.*s", origin.c_str(), pathLen, path.data());
            return true;
        case Match::Host:
            if (corsDebug_) {
                log::printf("[WS] Origin allowed (host): %s host=%s path=%.*s", origin.c_str(), host.c_str(), pathLen,
                            path.data());
            }
            return true;
        case Match::None:
            break;
    }
    if (corsDebug_) log::printf("[WS] Origin rejected: %s path=%.*s", origin.c_str(), pathLen, path.data());
    return false;
}

}  // namespace tolvane
