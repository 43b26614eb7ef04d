#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "download/chunk_fetcher.h"

namespace tolvane {

struct HttpFetcherOptions {
    // Overall limit per request: connection, headers and the whole body.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    long maxRedirects = 10;
    // Whether a session limited to public addresses may connect to `address` (4 or 16 bytes)
    // at `port`. Null: any address but a local network's (isLocalNetworkAddress). Tests let a
    // loopback service pass for a public one through it.
    std::function<bool(std::span<const std::uint8_t> address, int port)> publicAddress;
    // A PEM file of the authorities chunk services are verified against, instead of the
    // system's. Empty: the system's. Benchmarks and tests point it at a CA of their own
    // (BRIDGE_DEV_CA_FILE for the program) rather than trusting it machine-wide.
    std::string caFile;
    // The wait for its first answers from which an HTTPS/1.1 service counts as far (or slow),
    // and a session opens as many connections to it as to a plain http:// one; below it, a few
    // carry its requests (see kNearConnections).
    std::chrono::microseconds farWait = std::chrono::milliseconds(5);
};

// The production fetcher: libcurl, http and https only (also after redirects), certificates
// verified, proxy variables honoured, one easy handle per session.
//
// On Linux the program loads libcurl only when the first transfer starts: it defines the
// libcurl functions this fetcher calls itself, as forwarders (src/app/curl_delay_load.cpp).
// A libcurl function called here but not forwarded there brings libcurl back at start-up.
std::shared_ptr<ChunkFetcher> makeHttpFetcher(HttpFetcherOptions options = {});

// The program's fetcher options: the defaults, with BRIDGE_DEV_CA_FILE (a development setting,
// logged when set) as the authorities file.
HttpFetcherOptions httpFetcherOptionsFromEnvironment();

// The wait a Retry-After value asks for at `now`: delta-seconds, or an HTTP date (a date in
// the past is no wait); nothing for a value that is neither. Never more than 999999999 s.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::sys_seconds now);

}  // namespace tolvane
