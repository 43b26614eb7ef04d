#pragma once

#include <chrono>
#include <memory>

#include "download/chunk_fetcher.h"

namespace tolvane {

struct HttpFetcherOptions {
    // Overall limit per request: connection, headers and the whole body.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    long maxRedirects = 10;
};

// The production fetcher: libcurl, http and https only (also after redirects), certificates
// verified, proxy variables honoured, one easy handle per session.
//
// On Linux the program loads libcurl only when the first transfer starts: it defines the
// libcurl functions this fetcher calls itself, as forwarders (src/app/curl_delay_load.cpp).
// A libcurl function called here but not forwarded there brings libcurl back at start-up.
std::shared_ptr<ChunkFetcher> makeHttpFetcher(HttpFetcherOptions options = {});

}  // namespace tolvane
