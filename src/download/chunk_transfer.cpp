#include "download/chunk_transfer.h"

#include <cerrno>
#include <cstring>

#include "common/strings.h"
#include "platform/file_io.h"

namespace tolvane {

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Status downloadChunk(const ChunkJob& job, ChunkSession& session) {
    const std::string folder = parentFolder(job.OutputPath);
    if (auto err = platform::createFolders(folder)) {
        return makeError(format("failed to create directory %s: %s", folder.c_str(), err->message.c_str()));
    }

    const std::int64_t off = job.Chunk.Off;
    const auto seekError = [&] {
        return makeError(format("failed to seek to offset %lld: seek %s: %s", static_cast<long long>(off),
                                job.OutputPath.c_str(), std::strerror(EINVAL)));
    };
    platform::File file;
    const auto open = [&]() -> Status {
        if (file.isOpen()) return std::nullopt;
        if (auto err = platform::openForWrite(job.OutputPath, file)) return makeError("failed to open file: " + err->message);
        return std::nullopt;
    };

    FetchedChunk fetched;
    struct GiveBack {
        ChunkSession& session;
        std::string& body;
        ~GiveBack() { session.recycle(std::move(body)); }
    } giveBack{session, fetched.body};
    // A body too large to hold whole is written as it arrives, so it is checked only once it
    // is all on disk: a mismatch then leaves its bytes in place, unrecorded, for a later run to
    // overwrite. Holding a whole file of many GiB in memory instead could fail the machine.
    fetched.spill = [&](std::string_view bytes) -> Status {
        if (off < 0) return seekError();
        if (auto err = open()) return err;
        if (auto err = file.writeAtUncached(bytes, off + fetched.spilled)) {
            return makeError("failed to write chunk data: " + err->message);
        }
        return std::nullopt;
    };
    if (auto err = session.fetch(job.Chunk.Url, fetched)) return err;

    // Exact text comparison: upper-case or padded digests never match.
    if (fetched.sha256Hex != job.Chunk.Sha256) {
        return makeError(
            format("chunk hash mismatch: expected %s, got %s", job.Chunk.Sha256.c_str(), fetched.sha256Hex.c_str()));
    }

    if (auto err = open()) return err;
    if (off < 0) return seekError();
    // One positional write of the whole body: no seek state shared with other writers. The
    // bytes are flushed before the chunk is recorded and nobody reads them back soon, so they
    // bypass the OS cache where they can.
    if (auto err = file.writeAtUncached(fetched.body, off + fetched.spilled)) {
        return makeError("failed to write chunk data: " + err->message);
    }
    return std::nullopt;
}

}  // namespace tolvane
