#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/file_io.h"

namespace tolvane {

// Chunk key -> complete. Only true counts. Ordered: the file lists keys in ascending byte order.
using CompletedTable = std::map<std::string, bool>;

// The content of a resume-state file.
struct DownloadState {
    CompletedTable CompletedChunks;
    std::int64_t Timestamp = 0;
};

// {"completedChunks":{...},"timestamp":N}, no white space, no trailing line feed.
std::string encodeJson(const DownloadState& state);

// The same text with a table already encoded (`{...}`, see CompletedChunks::encodeTable).
std::string encodeDownloadState(std::string_view table, std::int64_t timestamp);

// Decodes a resume-state file's text. Invalid JSON or the wrong shape is an error.
// A missing or null "completedChunks" gives an empty table.
Status decodeDownloadState(std::string_view text, DownloadState& out);

// The process-wide lock that puts resume-state saves in place one at a time, across every
// engine of the process (an engine the controller replaced may still be running), and orders
// them against the removal at a completed run's end. Taken before any engine's
// completedChunksMu, never after.
std::mutex& saveMutex();

// decodeDownloadState without the table of strings: each member of the table is handed to
// `visit` (key, done) in the file's order. Fails exactly when decodeDownloadState fails;
// what was visited before a failure is to be discarded.
Status visitDownloadState(std::string_view text, const std::function<void(std::string_view, bool)>& visit);

// Temporary files sit beside the file they stand in for, named "<path>.tmp-<process id>-<n>":
// the resume-state saves and the bodies waiting for their digest are both named after the
// resume-state file, so that a run can find what a crash left of its product. The suffix takes
// at most this many bytes (a 32-bit process id and counter).
inline constexpr std::size_t kTemporarySuffixMax = 26;
// A name of that form not used before in this process.
std::string temporaryPath(const std::string& path);
// The process id in a temporary file name made for `path`'s last segment `baseName`, or
// nothing when `name` is not one.
std::optional<unsigned long> temporaryOwner(std::string_view name, std::string_view baseName);
// Whether `name` has the form of a temporary file of any product's resume-state file: a file
// a run's start may remove as left over by a crash, so no product file may be named so.
bool isTemporaryName(std::string_view name);

// Replaces `path` atomically and durably with `content`: a temporary file in the same
// folder is written, flushed to disk and renamed over the old file, and the folder entry
// is flushed, so a crash or power loss leaves either the old or the new file, never a cut
// one. No temporary file is left behind on failure. Mode 0644, or 0600 with `ownerOnly`
// (restrictToOwner, before a byte is written).
Status writeFileAtomic(const std::string& path, std::string_view content, bool ownerOnly = false);

// writeFileAtomic in steps, for a caller that decides under a lock whether the new content
// may still take the file's place: the lock is then held for the rename, not for the flush
// before it, which may take the disk a tenth of a second. The temporary file is removed
// unless it was put in place.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Writes and flushes `content` in a temporary file beside `path` (modes as writeFileAtomic).
    Status write(const std::string& path, std::string_view content, bool ownerOnly = false);
    // Renames the written file over `path`.
    Status replace();
    // Flushes the folder's entry of a replaced file, which makes the rename durable, and lets
    // the old file's blocks go.
    void flushEntry();

private:
    std::string path_;
    std::string tmp_;  // empty: nothing of ours to remove
    platform::File replaced_;  // see platform::holdBlocks: freed by flushEntry, not under the lock
};

// Flushes the data of each named file to disk (fsync). The first failure is returned,
// after trying them all; a file that no longer exists has nothing to flush. Once `stop`
// (when given) is set, the flush ends early with an error.
Status syncFiles(const std::vector<std::string>& paths, const std::atomic<bool>* stop = nullptr);

}  // namespace tolvane
