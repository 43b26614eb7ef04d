#include <algorithm>
#include <vector>

#include "common/strings.h"
#include "platform/system_proxy.h"

namespace tolvane::platform {
namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// '*' matches any run of characters; everything else itself, without regard to case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

struct UrlParts {
    std::string scheme;
    std::string host;  // brackets kept for IPv6
    std::string port;  // empty when the URL names none
};

std::optional<UrlParts> parseUrl(std::string_view url) {
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = toLowerAscii(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    size_t hostEnd = rest.size();
    if (rest.starts_with('[')) {
        hostEnd = std::min(rest.find(']'), rest.size() - 1) + 1;
    } else if (const size_t c = rest.find(':'); c != std::string_view::npos) {
        hostEnd = c;
    }
    parts.host = toLowerAscii(rest.substr(0, hostEnd));
    if (hostEnd < rest.size() && rest[hostEnd] == ':') parts.port = std::string(rest.substr(hostEnd + 1));
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

std::optional<std::string> windowsProxyFor(std::string_view url, std::string_view proxies, std::string_view bypass) {
    const auto parts = parseUrl(url);
    if (!parts) return std::nullopt;

    std::string chosen;
    std::string forAll;
    for (const auto entry : split(proxies, "; \t\r\n")) {
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (forAll.empty()) forAll = std::string(entry);
        } else if (chosen.empty() && toLowerAscii(entry.substr(0, eq)) == parts->scheme) {
            chosen = std::string(entry.substr(eq + 1));
        }
    }
    if (chosen.empty()) chosen = forAll;
    if (chosen.empty()) return std::nullopt;

    bool loopbackDirect = true;
    const std::string hostPort = parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
    const std::string full = parts->scheme + "://" + hostPort;
    for (const auto pattern : split(bypass, ";, \t\r\n")) {
        if (equalFold(pattern, "<-loopback>")) {
            loopbackDirect = false;
        } else if (equalFold(pattern, "<local>")) {
            if (parts->host.find('.') == std::string::npos && !parts->host.starts_with('[')) return std::string();
        } else if (pattern.find("://") != std::string_view::npos) {
            if (wildcardMatch(pattern, full) || wildcardMatch(pattern, parts->scheme + "://" + parts->host)) {
                return std::string();
            }
        } else if (wildcardMatch(pattern, parts->host) || wildcardMatch(pattern, hostPort)) {
            return std::string();
        }
    }
    if (loopbackDirect && isLoopback(parts->host)) return std::string();
    if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
    return chosen;
}

}  // namespace tolvane::platform
