#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tolvane {

// The body of a 200 response and the SHA-256 of that body, computed while it arrived.
//
// A body is held whole up to kHeldBodyLimit bytes. A larger one (a whole file fetched as one
// job, say) would cost its full size in memory, so when `spill` is set, the bytes beyond the
// limit are handed to it as they arrive, in blocks of kSpillBlock, and only the tail that has
// not been handed over stays in `body`.
struct FetchedChunk {
    static constexpr std::size_t kHeldBodyLimit = std::size_t(16) << 20;
    static constexpr std::size_t kSpillBlock = std::size_t(4) << 20;

    std::string body;
    std::string sha256Hex;  // 64 lower-case hex digits
    // Takes the body's bytes in order, starting at its first byte; an error stops the transfer
    // and is what `fetch` returns.
    std::function<Status(std::string_view bytes)> spill;
    std::int64_t spilled = 0;  // bytes handed to `spill`; `body` holds the ones after them
    // Set before the fetch by a taker of spilled blocks that hashes them itself, on a thread
    // of its own beside the transfer. A fetcher that agrees sets `spillUndigested` before the
    // body's first byte (it does for a body it knows will spill): then none of the body is in
    // its digest and `sha256Hex` stays empty; the taker hashes the spilled bytes and the tail.
    bool spillDigestOffered = false;
    bool spillUndigested = false;
    // A body longer than this (when not negative) fails the fetch with tooLong(), as soon as
    // its announced length or its bytes show it.
    std::int64_t maxLength = -1;

    // Told the size of every piece of the body as it arrives, for the download's speed.
    std::function<void(std::size_t bytes)> received;
    // When set and true, the transfer is given up as soon as it notices (within about a
    // second, also while it waits for a reply): its run is being stopped.
    const std::atomic<bool>* abort = nullptr;

    // Set by a failed fetch whose cause may pass (a dropped connection, a time-out, HTTP
    // 408, 429 or 5xx), with the wait the service asked for in a Retry-After header.
    bool transient = false;
    std::optional<std::chrono::seconds> retryAfter;
    // Set by a fetch that failed on a final status other than 200.
    long httpStatus = 0;

    static Error tooLong(std::int64_t maxLength) {
        return makeError("failed to read response body: longer than the chunk's " + std::to_string(maxLength) +
                         " bytes");
    }
};

// One request of a stream (see ChunkSession::fetchAll).
struct FetchRequest {
    const std::string* url = nullptr;
    FetchedChunk* out = nullptr;
};
// The next request to start, asked each time one more may, with the bytes still free in the
// window: a request whose out->maxLength is larger must wait (none). See ChunkSession::fetchAll.
using FetchNext = std::function<std::optional<FetchRequest>(std::int64_t room)>;
// Told the outcome of a request, as soon as it is over.
using FetchDone = std::function<void(const FetchRequest& request, Status result)>;

// One worker's HTTP connection state (kept alive between jobs). Used by one thread at a time.
class ChunkSession {
public:
    virtual ~ChunkSession() = default;

    // GET `url` with no headers of our own. Failures carry the transfer's error texts:
    // "failed to fetch chunk: %v" (transport, redirects, time-out before the headers),
    // "HTTP %d: %s" (any status but 200; the body is not read),
    // "failed to read response body: %v" (including the time limit running out meanwhile).
    virtual Status fetch(const std::string& url, FetchedChunk& out) = 0;

    // How many requests fetchAll may keep in flight at once. A worker streams only to a
    // session that keeps more than one.
    virtual std::size_t maxInFlight() const { return 1; }

    // Fetches requests as `fetch` would, several at once where the session can: it asks `next`
    // for another whenever one more may start (with no limit on its bytes while none is in
    // flight), and ends once `next` has none while none is in flight. It tells `done` (on the
    // calling thread) of each request as soon as it is over, exactly once per request `next`
    // gave; the caller keeps a request's url and out alive until then. While `next` or `done`
    // runs nothing arrives, so their time does not count against any request's time limit. A
    // set abort flag ends the requests still in flight within about a second.
    virtual void fetchAll(const FetchNext& next, const FetchDone& done) {
        while (const auto request = next(std::numeric_limits<std::int64_t>::max())) {
            done(*request, fetch(*request->url, *request->out));
        }
    }

    // Takes back the storage of a body that is no longer needed, for the next `fetch`: a worker
    // then reuses one buffer for a whole run instead of allocating (and faulting in) a fresh one
    // per chunk.
    virtual void recycle(std::string&& body) { (void)body; }
};

// Where a session's connections may go.
struct SessionLimits {
    // Only to public addresses, judged on each address actually connected to (the first
    // request's and every redirect's), never on a second look-up of the name. A connection
    // refused so fails the fetch with "refused to fetch from a local network address: <url>",
    // which no retry would change.
    bool publicAddressesOnly = false;
};

// Makes sessions; shared by all workers of all runs of one engine. Safe from any thread.
class ChunkFetcher {
public:
    virtual ~ChunkFetcher() = default;
    virtual std::unique_ptr<ChunkSession> newSession(const SessionLimits& limits) = 0;
    // Readies, on a thread of its own, what the first session would otherwise wait for: called
    // while a download request is still arriving. Returns at once.
    virtual void prepare() {}
};

}  // namespace tolvane
