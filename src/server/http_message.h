#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tolvane {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A reply to `request` with the given status and body, its Content-Length filled in and its
// keep-alive matching the request's. Sets no Content-Type.
inline Response makeReply(const Request& request, http::status status, std::string body = {}) {
    Response res{status, request.version()};
    res.keep_alive(request.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// Header changes that a middleware decides before the handler runs and that stay in the
// handler's response. "Set" replaces every earlier value; "append" adds one more line.
class HeaderEdits {
public:
    void set(std::string name, std::string value) { edits_.push_back({std::move(name), std::move(value), false}); }
    void append(std::string name, std::string value) { edits_.push_back({std::move(name), std::move(value), true}); }

    void applyTo(Response& res) const {
        for (const auto& e : edits_) {
            if (e.append) {
                res.insert(e.name, e.value);
            } else {
                res.set(e.name, e.value);
            }
        }
    }

private:
    struct Edit {
        std::string name;
        std::string value;
        bool append;
    };
    std::vector<Edit> edits_;
};

}  // namespace tolvane
