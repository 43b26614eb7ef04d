#include "server/host_guard.h"

#include <algorithm>

#include "common/strings.h"

namespace tolvane {

bool isLoopbackHost(std::string_view host) {
    std::string_view name;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        rest = host.substr(close + 1);
    } else {
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return false;
        rest.remove_prefix(1);
        if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
    return name == "127.0.0.1" || equalFold(name, "localhost") || name == "[::1]";
}

std::optional<Response> hostGuard(const Request& request) {
    auto range = request.equal_range(http::field::host);
    if (range.first != range.second && std::next(range.first) == range.second &&
        isLoopbackHost(range.first->value())) {
        return std::nullopt;
    }
    return makeReply(request, http::status::misdirected_request);
}

}  // namespace tolvane
