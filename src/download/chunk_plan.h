#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "download/manifest.h"

namespace tolvane {

// The vendor service's web origin: the base of whole-file URLs when a request names none.
inline constexpr std::string_view kDefaultApiBaseURL = "https://tolvane.example";

// One chunk to fetch, verify and write. The file entry is shared by all jobs of its file:
// a file of 100,000 chunks must not be copied once per job; it holds no chunk list.
struct ChunkJob {
    std::shared_ptr<const FileEntry> File;
    ChunkEntry Chunk;
    int ChunkIdx = 0;
    int FileIdx = 0;
    std::string OutputPath;

    // "<manifest path>:<chunk index>": names the chunk in the completed table and the resume file.
    std::string key() const;
};

std::string chunkKey(std::string_view manifestPath, int chunkIdx);

// The resume-state file name of a product version: ".download_<id>_<version>.json".
std::string resumeFileName(const Manifest& manifest);

// Accepts a manifest only when every path derived from it stays inside `downloadPath`:
// each file's output path and the resume-state file. Also refuses a colon or NUL in a
// file path segment (a drive letter or a stream name on Windows) and a product id or
// version that contains a separator, so the resume file lies in the folder itself, or
// that make its name (with the suffix of its temporary files) longer than 255 bytes.
// The error names the offending value.
Status checkPathRule(const Manifest& manifest, std::string_view downloadPath);

// The chunk plan: one job per listed chunk, one whole-file job per file without chunks,
// files in manifest order. No I/O, no locks, cannot fail.
std::vector<ChunkJob> generateChunkJobs(const Manifest& manifest, std::string_view apiBaseURL,
                                        std::string_view downloadPath);

// The same plan without the jobs that `done` (asked with each job's manifest path, chunk index
// and length, in plan order) says are finished: a restart with most of a large plan on record
// builds only what is left.
std::vector<ChunkJob> generateChunkJobs(const Manifest& manifest, std::string_view apiBaseURL,
                                        std::string_view downloadPath,
                                        const std::function<bool(const std::string&, int, std::int64_t)>& done);

}  // namespace tolvane
