#include "server/router.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "common/path_text.h"

namespace tolvane {

std::optional<RequestTarget> parseTarget(std::string_view target) {
    RequestTarget out;
    boost::urls::result<boost::urls::url_view> parsed;
    if (!target.empty() && target.front() == '/') {
        parsed = boost::urls::parse_origin_form(target);
    } else {
        parsed = boost::urls::parse_absolute_uri(target);
    }
    if (!parsed) return std::nullopt;
    out.path = parsed->path();
    out.hasQuery = parsed->has_query();
    if (out.hasQuery) out.query = std::string(parsed->encoded_query());
    return out;
}

std::string cleanUrlPath(std::string_view path) {
    std::string rooted = "/";
    rooted.append(path);
    std::string out = pathtext::clean(rooted, '/');
    if (out != "/" && path.back() == '/') out += '/';
    return out;
}

namespace {

// Percent-encodes what may not stand as it is in a path.
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

void Router::add(Route route) { routes_.push_back(std::move(route)); }

Router::Match Router::match(const Request& request) const {
    Match m;
    auto target = parseTarget(request.target());
    if (!target) {
        m.reply = makeReply(request, http::status::bad_request, "400 Bad Request: malformed request target\n");
        m.reply->set(http::field::content_type, "text/plain; charset=utf-8");
        m.reply->keep_alive(false);
        return m;
    }
    m.path = target->path;

    const std::string canonical = cleanUrlPath(target->path);
    if (canonical != target->path) {
        std::string location = escapePath(canonical);
        if (target->hasQuery) location += "?" + target->query;
        m.reply = makeReply(request, http::status::moved_permanently);
        m.reply->set(http::field::location, location);
        return m;
    }

    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == m.path; });
    if (route == routes_.end()) {
        m.reply = makeReply(request, http::status::not_found, "404 page not found\n");
        m.reply->set(http::field::content_type, "text/plain; charset=utf-8");
        m.reply->set("X-Content-Type-Options", "nosniff");
        return m;
    }
    if (!route->methods.empty() &&
        std::find(route->methods.begin(), route->methods.end(), request.method_string()) == route->methods.end()) {
        m.reply = makeReply(request, http::status::method_not_allowed);
        return m;
    }
    m.route = &*route;
    return m;
}

}  // namespace tolvane
