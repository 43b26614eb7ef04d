#include "download/chunk_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "common/strings.h"
#include "download/resume_state.h"
#include "platform/file_io.h"

namespace tolvane {
namespace {

Error writeError(const Error& cause) { return makeError("failed to write chunk data: " + cause.message); }

// Before a body that goes around the OS cache into `file`, the target's blocks: workers
// writing one file side by side would otherwise queue on it (see File::reserve).
void reserveFor(platform::File& file, const ChunkJob& job, std::size_t bodySize) {
    if (bodySize >= platform::kUncachedMinimum && job.File) file.reserve(job.File->Size);
}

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

    // Whether the blocks bypass the OS cache; set before the first write.
    void setUncached(bool on) { uncached_ = on; }

    // Starts writing `bytes` at `offset`, once the block before has landed; its failure, if
    // any, is returned instead.
    Status write(std::string_view bytes, std::int64_t offset) {
        if (auto err = wait()) return err;
        block_.assign(bytes);
        try {
            inFlight_ = std::async(std::launch::async, [this, offset] { return put(offset); });
        } catch (const std::system_error&) {
            return put(offset);  // no thread to be had: write it here
        }
        return std::nullopt;
    }

    // The outcome of the block in the air, once it has landed.
    Status wait() { return inFlight_.valid() ? inFlight_.get() : std::nullopt; }

private:
    Status put(std::int64_t offset) {
        return uncached_ ? file_.writeAtUncached(block_, offset) : file_.writeAt(block_, offset);
    }

    platform::File& file_;
    bool uncached_ = true;
    std::string block_;
    std::future<Status> inFlight_;
};

// A body too large to hold, kept outside its target until its digest has matched: a failed
// transfer must leave the target as it was, and the neighbouring chunks of a file are
// verified and recorded. The temporary file is made at the first block and removed on every
// path but a successful rename.
class StagedBody {
public:
    StagedBody(const ChunkJob& job, const std::string& stagingBase) : job_(job), base_(stagingBase), blocks_(file_) {}

    ~StagedBody() {
        (void)blocks_.wait();
        (void)file_.close();
        if (created_) (void)platform::removeFile(path_);
    }
    StagedBody(const StagedBody&) = delete;
    StagedBody& operator=(const StagedBody&) = delete;

    Status append(std::string_view bytes, std::int64_t at) {
        if (!created_) {
            path_ = temporaryPath(base_);
            if (auto err = platform::createForWrite(path_, file_)) return makeError("failed to open file: " + err->message);
            created_ = true;
            // A new file at offset 0 becomes the target by a rename; anything else is copied
            // back out, which is cheaper read from the cache than from the disk.
            renameLikely_ = job_.Chunk.Off == 0 && !platform::exists(job_.OutputPath);
            blocks_.setUncached(renameLikely_);
        }
        if (auto err = blocks_.write(bytes, at)) return writeError(*err);
        return std::nullopt;
    }

    // The outcome of the blocks written so far, once they have all landed.
    Status landed() {
        if (auto err = blocks_.wait()) return writeError(*err);
        return std::nullopt;
    }

    // Puts the whole body (`size` bytes, `tail` the last of them, not yet written) into the
    // target at the chunk's offset. Once the tail is written, its storage is room for copying.
    Status deliver(std::string& tail, std::int64_t size) {
        if (auto err = append(tail, size - static_cast<std::int64_t>(tail.size()))) return err;
        std::string& buffer = tail;
        if (auto err = landed()) return err;
        const std::string& target = job_.OutputPath;
        if (renameLikely_ && !failed(platform::renameIfAbsent(path_, target))) {
            created_ = false;
            // The record of this chunk must not name a file whose entry the disk may not have.
            platform::syncFolder(pathtext::parent(target, '/'));
            return std::nullopt;
        }
        platform::File out;
        if (auto err = platform::openForWrite(target, out)) return makeError("failed to open file: " + err->message);
        reserveFor(out, job_, static_cast<std::size_t>(size));
        for (std::int64_t done = 0; done < size;) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, FetchedChunk::kSpillBlock));
            if (auto err = file_.readAt(done, want, buffer)) return writeError(*err);
            if (buffer.size() != want) return writeError(makeError("read " + path_ + ": the file is cut short"));
            if (auto err = out.writeAtUncached(buffer, job_.Chunk.Off + done)) return writeError(*err);
            done += static_cast<std::int64_t>(want);
        }
        return std::nullopt;
    }

private:
    const ChunkJob& job_;
    const std::string& base_;
    std::string path_;
    bool renameLikely_ = false;
    platform::File file_;
    bool created_ = false;
    BlockWriter blocks_;
};

// A failed fetch's lesson for the worker.
Error fetchFailed(Error err, const FetchedChunk& fetched, TransferReport* report) {
    if (report) report->httpStatus = fetched.httpStatus;
    if (report && fetched.transient) {
        report->retry = TransferReport::Retry::transient;
        report->retryAfter = fetched.retryAfter;
    }
    return err;
}

// What a complete body of `size` bytes must pass before any of it reaches the target.
Status verify(const ChunkJob& job, const FetchedChunk& fetched, std::int64_t size, TransferReport* report) {
    if (fetched.maxLength >= 0 && size > fetched.maxLength) return FetchedChunk::tooLong(fetched.maxLength);

    // Exact text comparison: upper-case or padded digests never match.
    if (fetched.sha256Hex != job.Chunk.Sha256) {
        if (report) report->retry = TransferReport::Retry::digest;
        return makeError(
            format("chunk hash mismatch: expected %s, got %s", job.Chunk.Sha256.c_str(), fetched.sha256Hex.c_str()));
    }

    const std::int64_t off = job.Chunk.Off;
    if (off < 0) {
        return makeError(format("failed to seek to offset %lld: seek %s: %s", static_cast<long long>(off),
                                job.OutputPath.c_str(), std::strerror(EINVAL)));
    }
    return std::nullopt;
}

// A verified body held whole, into its target, through `file` (opened here unless it is open).
Status writeHeldThrough(platform::File& file, const ChunkJob& job, const std::string& body) {
    if (!file.isOpen()) {
        if (auto err = platform::openForWrite(job.OutputPath, file)) return makeError("failed to open file: " + err->message);
        reserveFor(file, job, body.size());
    }
    // One positional write of the whole body: no seek state shared with other writers. The
    // bytes are flushed before the chunk is recorded and nobody reads them back soon, so they
    // bypass the OS cache where they can.
    if (auto err = file.writeAtUncached(body, job.Chunk.Off)) return writeError(*err);
    return std::nullopt;
}

Status writeHeld(const ChunkJob& job, const std::string& body) {
    platform::File file;
    return writeHeldThrough(file, job, body);
}

Status createFolderOf(const ChunkJob& job) {
    const std::string folder = pathtext::parent(job.OutputPath, '/');
    if (auto err = platform::createFolders(folder)) {
        return makeError(format("failed to create directory %s: %s", folder.c_str(), err->message.c_str()));
    }
    return std::nullopt;
}

}  // namespace

Status downloadChunk(const ChunkJob& job, ChunkSession& session, const std::string& stagingBase,
                     TransferReport* report) {
    if (auto err = createFolderOf(job)) return err;

    FetchedChunk fetched;
    struct GiveBack {
        ChunkSession& session;
        std::string& body;
        ~GiveBack() { session.recycle(std::move(body)); }
    } giveBack{session, fetched.body};
    // A chunk's bytes go to its own range and no further: a service that sends more than
    // the chunk's length is refused before it can cost the disk anything.
    if (job.Chunk.Len > 0) fetched.maxLength = job.Chunk.Len;
    StagedBody staged(job, stagingBase);
    fetched.spill = [&](std::string_view bytes) { return staged.append(bytes, fetched.spilled); };
    if (report) {
        fetched.received = report->received;
        fetched.abort = report->abort;
    }
    if (auto err = session.fetch(job.Chunk.Url, fetched)) return fetchFailed(std::move(*err), fetched, report);
    if (auto err = staged.landed()) return err;
    const std::int64_t size = fetched.spilled + static_cast<std::int64_t>(fetched.body.size());
    if (auto err = verify(job, fetched, size, report)) return err;
    if (fetched.spilled > 0) return staged.deliver(fetched.body, size);
    return writeHeld(job, fetched.body);
}

void downloadChunks(const JobSource& next, ChunkSession& session, const TransferReport& shared, const JobDone& done) {
    struct Slot {
        const ChunkJob* job = nullptr;
        FetchedChunk fetched;
    };
    // Heap slots: a request's url and out stay where they are while the others come and go.
    std::vector<std::unique_ptr<Slot>> active;
    std::vector<std::unique_ptr<Slot>> spare;
    // The target of the stream's last job, its folder made and the file kept open while the
    // jobs that follow are of the same file (as they mostly are): small chunks would otherwise
    // pay a folder check, an open and a close each.
    std::string madeFolderOf;
    std::string openPath;
    platform::File openFile;
    session.fetchAll(
        [&](std::int64_t room) -> std::optional<FetchRequest> {
            for (;;) {
                const ChunkJob* job = next(room);
                if (!job) return std::nullopt;
                if (job->OutputPath != madeFolderOf) {
                    if (auto err = createFolderOf(*job)) {
                        done(*job, std::move(err), TransferReport{});
                        continue;
                    }
                    madeFolderOf = job->OutputPath;
                }
                std::unique_ptr<Slot> slot;
                if (spare.empty()) {
                    slot = std::make_unique<Slot>();
                } else {
                    slot = std::move(spare.back());
                    spare.pop_back();
                }
                slot->job = job;
                slot->fetched = FetchedChunk{};
                FetchedChunk& f = slot->fetched;
                if (job->Chunk.Len > 0) f.maxLength = job->Chunk.Len;
                f.received = shared.received;
                f.abort = shared.abort;
                active.push_back(std::move(slot));
                return FetchRequest{&job->Chunk.Url, &f};
            }
        },
        [&](const FetchRequest& request, Status err) {
            const auto it = std::find_if(active.begin(), active.end(),
                                         [&](const auto& slot) { return &slot->fetched == request.out; });
            std::unique_ptr<Slot> slot = std::move(*it);
            *it = std::move(active.back());
            active.pop_back();
            FetchedChunk& f = slot->fetched;
            TransferReport report;
            if (err) {
                err = fetchFailed(std::move(*err), f, &report);
            } else if (!(err = verify(*slot->job, f, static_cast<std::int64_t>(f.body.size()), &report))) {
                if (slot->job->OutputPath != openPath) openFile = platform::File();
                err = writeHeldThrough(openFile, *slot->job, f.body);
                // A failed write may have left the handle unusable: the next job opens afresh.
                if (err) openFile = platform::File();
                openPath = openFile.isOpen() ? slot->job->OutputPath : std::string();
            }
            session.recycle(std::move(f.body));
            done(*slot->job, std::move(err), report);
            spare.push_back(std::move(slot));
        });
}

}  // namespace tolvane
