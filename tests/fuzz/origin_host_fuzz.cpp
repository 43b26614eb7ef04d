// The origin policy and the Host guard, judged against rules written independently here.
// Input lines: configured origins (blank: the built-in list), Origin, Host, method, path,
// debug flag.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/host_guard.h"
#include "server/origin_policy.h"

namespace {

using namespace tolvane;

// What Beast's parser would hand over as a field value: no control characters but tab,
// no surrounding white space.
std::string fieldText(std::string_view raw) {
    std::string out;
    for (const char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7f) || c == '\t') out.push_back(c);
    }
    const auto first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

bool tokenText(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Lower-cased, the value is one of the three names, then nothing or ':' and digits only.
bool loopbackByRule(std::string_view host) {
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!std::string_view(lower).starts_with(name)) continue;
        const std::string_view port = std::string_view(lower).substr(name.size());
        return port.empty() || (port[0] == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzz::require;
    const auto lines = fuzz::splitLines(std::string_view(reinterpret_cast<const char*>(data), size));
    auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };

    const std::string rawHost(line(2));
    require(isLoopbackHost(rawHost) == loopbackByRule(rawHost), "Host guard disagrees with the rule", rawHost);

    const std::string configured(line(0));
    const std::string debug(line(5));
    const OriginPolicy policy = OriginPolicy::fromValues(debug.c_str(), configured.c_str());

    const std::string origin = fieldText(line(1));
    std::string host;
    switch (policy.match(origin, &host)) {
        case OriginPolicy::Match::Exact:
            require(policy.origins().count(origin) == 1, "exact match of an origin not in the list", origin);
            break;
        case OriginPolicy::Match::Host:
            require(!host.empty() && host == OriginPolicy::hostNameOf(origin) && policy.allowedHosts().count(host) == 1,
                    "host match of a host not allowed", origin);
            break;
        case OriginPolicy::Match::None:
            require(origin.empty() || policy.origins().count(origin) == 0, "listed origin refused", origin);
            break;
    }
    const bool allowed = !origin.empty() && policy.match(origin) != OriginPolicy::Match::None;

    const std::string method = tokenText(line(3)) ? std::string(line(3)) : std::string("POST");
    const std::string path(line(4));
    Request request{http::verb::unknown, "/", 11};
    request.method_string(method);
    const std::string hostValue = fieldText(rawHost);
    if (!hostValue.empty()) request.insert(http::field::host, hostValue);
    if (!origin.empty()) request.insert(http::field::origin, origin);

    const auto guarded = hostGuard(request);
    require(guarded.has_value() == !(!hostValue.empty() && loopbackByRule(hostValue)), "Host guard decision", hostValue);
    if (guarded) require(guarded->result_int() == 421 && guarded->body().empty(), "Host guard reply");

    require(policy.allowWebSocket(request, path) == (origin.empty() || allowed), "WebSocket origin decision", origin);

    HeaderEdits edits;
    const auto answered = policy.middleware(request, path, edits);
    if (method == "OPTIONS") {
        require(answered && answered->result_int() == 204, "preflight not answered 204");
        return 0;
    }
    if (!origin.empty() && !allowed && path != "/ws") {
        require(answered && answered->result_int() == 403, "refused origin not answered 403", origin);
        require(answered->count(http::field::access_control_allow_origin) == 0, "refusal grants the origin", origin);
        return 0;
    }
    require(!answered, "middleware answered an allowed request", origin);
    Response res{http::status::ok, 11};
    edits.applyTo(res);
    const auto grant = res.find(http::field::access_control_allow_origin);
    if (allowed) {
        require(grant != res.end() && grant->value() == origin, "allowed origin not granted", origin);
    } else {
        require(grant == res.end(), "grant without an allowed origin", origin);
    }
    return 0;
}
