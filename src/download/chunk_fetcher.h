#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"

namespace tolvane {

// The body of a 200 response and the SHA-256 of that body, computed while it arrived.
struct FetchedChunk {
    std::string body;
    std::string sha256Hex;  // 64 lower-case hex digits
};

// One worker's HTTP connection state (kept alive between jobs). Used by one thread at a time.
class ChunkSession {
public:
    virtual ~ChunkSession() = default;

    // GET `url` with no headers of our own. Failures carry the transfer's error texts:
    // "failed to fetch chunk: %v" (transport, redirects, time-out before the headers),
    // "HTTP %d: %s" (any status but 200; the body is not read),
    // "failed to read response body: %v" (including the time limit running out meanwhile).
    virtual Status fetch(const std::string& url, FetchedChunk& out) = 0;
};

// Makes sessions; shared by all workers of all runs of one engine. Safe from any thread.
class ChunkFetcher {
public:
    virtual ~ChunkFetcher() = default;
    virtual std::unique_ptr<ChunkSession> newSession() = 0;
};

struct HttpFetcherOptions {
    // Overall limit per request: connection, headers and the whole body.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    long maxRedirects = 10;
};

// The production fetcher: libcurl, http and https only (also after redirects), certificates
// verified, proxy variables honoured, one easy handle per session.
std::shared_ptr<ChunkFetcher> makeHttpFetcher(HttpFetcherOptions options = {});

}  // namespace tolvane
