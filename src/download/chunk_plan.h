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

// The chunk plan without a record per job: a job is named by its file and chunk index and
// made (with its own strings) only when it is handed out, so a plan of 100,000 chunks costs
// the manifest it reads from, which must outlive it, and a few bytes per job.
class ChunkPlan {
public:
    struct Ref {
        std::uint32_t file = 0;
        std::uint32_t chunk = 0;
    };
    ChunkPlan(const Manifest& manifest, std::string_view apiBaseURL, std::string_view downloadPath);

    // Every job in plan order, with its byte count (a whole file's size for a file without chunks).
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (std::uint32_t i = 0; i < files_.size(); ++i) {
            const FileEntry& entry = manifest_.Files[i];
            if (entry.Chunks.empty()) {
                visit(Ref{i, 0}, entry.Size);
                continue;
            }
            for (std::uint32_t j = 0; j < entry.Chunks.size(); ++j) visit(Ref{i, j}, entry.Chunks[j].Len);
        }
    }
    ChunkJob job(Ref ref) const;
    const std::string& outputPath(Ref ref) const { return files_[ref.file].outputPath; }
    // The byte range a job writes.
    std::int64_t offset(Ref ref) const;
    std::int64_t length(Ref ref) const;

private:
    struct File {
        std::shared_ptr<const FileEntry> entry;  // without its chunk list
        std::string outputPath;
        std::string wholeUrl;  // of a file without chunks
    };
    const Manifest& manifest_;
    std::vector<File> files_;
};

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
