// Bytes as a connection would receive them, parsed by Beast request by request (pipelined
// requests included) and handed to the server's transport-free pipeline. Every reply must
// be a well-formed response; a request without exactly one loopback Host gets 421 and
// nothing else; a handler runs only for an allowed or absent Origin.
// A download request that decodes is routed but not run: a run needs the network.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "download/downloader.h"
#include "fuzz_check.h"
#include "server/download_messages.h"
#include "server/endpoints.h"
#include "server/host_guard.h"
#include "server/server.h"

namespace {

using namespace tolvane;

std::unique_ptr<Endpoints> makeEndpoints() {
    // The built-in origins, without debug lines.
    ::unsetenv("BRIDGE_ALLOWED_ORIGINS");
    ::unsetenv("BRIDGE_DEBUG_CORS");
    const auto folder = std::filesystem::temp_directory_path() / "tolvane-fuzz-downloads";
    // Pause and resume notices are dropped, as by a stopped server; an accepted download is
    // never handed on (its body is only decoded below).
    return std::make_unique<Endpoints>(std::make_shared<Downloader>(folder.string()), OriginPolicy::fromEnvironment(),
                                       EndpointServices{[](std::string) { return false; }, {}});
}

void checkReply(const Request& request, const Response& res, const OriginPolicy& policy) {
    using fuzz::require;
    std::ostringstream wire;
    wire << res;
    const std::string text = wire.str();
    http::response_parser<http::string_body> back;
    back.eager(true);
    back.skip(request.method() == http::verb::head);
    boost::beast::error_code ec;
    back.put(boost::asio::buffer(text), ec);
    require(!ec && back.is_done(), "reply is not a well-formed response", text);
    require(back.get().result() == res.result(), "reply status changed on the wire", text);

    const auto hosts = request.equal_range(http::field::host);
    const bool hostOk = hosts.first != hosts.second && std::next(hosts.first) == hosts.second &&
                        isLoopbackHost(hosts.first->value());
    if (!hostOk) {
        require(res.result_int() == 421 && res.body().empty(), "request without a loopback Host served", text);
        return;
    }
    if (res.result_int() == 200) {
        const auto origin = request[http::field::origin];
        require(origin.empty() || policy.match(origin) != OriginPolicy::Match::None,
                "handler ran for a refused origin", origin);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<Endpoints> endpoints = makeEndpoints();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(ServerOptions{}.headerLimit));
        parser.body_limit(1024 * 1024);
        parser.eager(true);
        while (!parser.is_done()) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            // An error answers 400 and closes; need_more with nothing left to read waits.
            if (ec || used == 0) return 0;
            rest.remove_prefix(used);
        }
        const Request& request = parser.get();

        const Endpoints::Routed routed = endpoints->route(request);
        if (routed.route != nullptr && routed.route->path == "/download") {
            DownloadRequest decoded;
            if (!failed(decodeDownloadRequest(request.body(), decoded))) continue;
        }
        checkReply(request, endpoints->serve(request), endpoints->originPolicy());
        if (!request.keep_alive()) return 0;
    }
    return 0;
}
