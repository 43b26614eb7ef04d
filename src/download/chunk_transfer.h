#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "download/chunk_fetcher.h"
#include "download/chunk_plan.h"

namespace tolvane {

// What a worker learns of one transfer beyond its outcome.
struct TransferReport {
    // Told the size of every piece of body as it arrives, also of an attempt that fails.
    std::function<void(std::size_t bytes)> received;
    // When set and true, the transfer in progress is given up.
    const std::atomic<bool>* abort = nullptr;

    // Filled on failure: whether another attempt may succeed.
    enum class Retry { never, transient, digest };
    Retry retry = Retry::never;
    // The wait a transient failure's service asked for (Retry-After).
    std::optional<std::chrono::seconds> retryAfter;
    // The final status of a failure that was an HTTP answer other than 200, else 0.
    long httpStatus = 0;
};

// Carries out one job: creates the target's folders (0755), fetches the chunk through the
// worker's session, compares the SHA-256 exactly with the expected text, and writes the
// body once at the chunk's offset (the file is created with 0644, never truncated).
// A failure leaves the target as it was: a body too large to hold waits for its digest in a
// temporary file named after `stagingBase` (see temporaryPath), which is removed on every
// path, and a body longer than the chunk's length (when it has one) is refused.
// Keeps no state; retries nothing. Safe to run for several jobs of one file at once.
Status downloadChunk(const ChunkJob& job, ChunkSession& session, const std::string& stagingBase,
                     TransferReport* report = nullptr);

// Chunks shorter than this may go in a stream: their bodies are always held whole.
inline constexpr std::int64_t kBatchedChunkLimit = std::int64_t(1) << 20;

// The next job of a worker's stream, if one is ready whose chunk's length fits in `room`
// bytes; the caller keeps it alive until `done` is told of it. Null: none for now; the stream
// ends when there is none while no transfer is in flight.
using JobSource = std::function<const ChunkJob*(std::int64_t room)>;
// Told the outcome of one job of a stream, with what its attempt learnt.
using JobDone = std::function<void(const ChunkJob& job, Status result, const TransferReport& report)>;

// Carries out the jobs `next` gives as downloadChunk would each (their chunks shorter than
// kBatchedChunkLimit, each with a length), their transfers in flight together through
// `session.fetchAll`: a job's body is verified and written as soon as it is complete, while
// the others still arrive, and then `done` is told, exactly once per job `next` gave. `next`
// is asked again whenever another transfer may start (see ChunkSession::fetchAll).
// `received` and `abort` of `shared` apply to every transfer.
void downloadChunks(const JobSource& next, ChunkSession& session, const TransferReport& shared, const JobDone& done);

}  // namespace tolvane
