#include "download/chunk_transfer.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "common/strings.h"
#include "platform/file_io.h"

namespace tolvane {
namespace {

// Writes the blocks of a body too large to hold while the next block arrives, so that the
// transfer and its hashing go on while the disk takes the previous one; a single connection
// otherwise stops for every write. At most one block is in the air, in a copy of its own:
// the fetcher reuses its buffer as soon as it has handed a block over.
class BlockWriter {
public:
    explicit BlockWriter(platform::File& file) : file_(file) {}
    ~BlockWriter() { (void)wait(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Starts writing `bytes` at `offset`, once the block before has landed; its failure, if
    // any, is returned instead.
    Status write(std::string_view bytes, std::int64_t offset) {
        if (auto err = wait()) return err;
        block_.assign(bytes);
        try {
            inFlight_ = std::async(std::launch::async, [this, offset] { return file_.writeAtUncached(block_, offset); });
        } catch (const std::system_error&) {
            return file_.writeAtUncached(block_, offset);  // no thread to be had: write it here
        }
        return std::nullopt;
    }

    // The outcome of the block in the air, once it has landed.
    Status wait() { return inFlight_.valid() ? inFlight_.get() : std::nullopt; }

private:
    platform::File& file_;
    std::string block_;
    std::future<Status> inFlight_;
};

}  // namespace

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
    BlockWriter blocks(file);
    fetched.spill = [&](std::string_view bytes) -> Status {
        if (off < 0) return seekError();
        if (auto err = open()) return err;
        if (auto err = blocks.write(bytes, off + fetched.spilled)) {
            return makeError("failed to write chunk data: " + err->message);
        }
        return std::nullopt;
    };
    if (auto err = session.fetch(job.Chunk.Url, fetched)) return err;
    if (auto err = blocks.wait()) return makeError("failed to write chunk data: " + err->message);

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
