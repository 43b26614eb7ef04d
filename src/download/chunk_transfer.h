#pragma once

#include <string>

#include "common/error.h"
#include "download/chunk_fetcher.h"
#include "download/chunk_plan.h"

namespace tolvane {

// Carries out one job: creates the target's folders (0755), fetches the chunk through the
// worker's session, compares the SHA-256 exactly with the expected text, and writes the
// body once at the chunk's offset (the file is created with 0644, never truncated).
// A failure leaves the target as it was: a body too large to hold waits for its digest in a
// temporary file named after `stagingBase` (see temporaryPath), which is removed on every
// path, and a body longer than the chunk's length (when it has one) is refused.
// Keeps no state; retries nothing. Safe to run for several jobs of one file at once.
Status downloadChunk(const ChunkJob& job, ChunkSession& session, const std::string& stagingBase);

// The folder part of a cleaned '/'-separated path.
std::string parentFolder(const std::string& path);

}  // namespace tolvane
