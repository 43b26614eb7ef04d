#include "download/chunk_transfer.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "common/strings.h"
#include "download/resume_state.h"
#include "download/sha256.h"
#include "platform/file_io.h"

namespace tolvane {
namespace {

Error writeError(const Error& cause) { return makeError("failed to write chunk data: " + cause.message); }

// Before the first body into a file of kUncachedMinimum bytes or more, the file's blocks:
// workers writing one file side by side would otherwise queue on it. Around the OS cache
// each direct write into a hole takes the file (see File::reserve); through it, the flush
// before each save gives the file its blocks as it writes the cached bytes out, and a worker
// whose write needs the file's block map meanwhile waits, holding the file's lock, with the
// other workers queued behind it (b, 4096 chunks of 64 KiB: 120 ms stalls in some runs).
void reserveFor(platform::File& file, const ChunkJob& job) {
    if (job.File && job.File->Size >= static_cast<std::int64_t>(platform::kUncachedMinimum)) file.reserve(job.File->Size);
}

// A block's copy, placed as it is to lie in the file relative to the disk's blocks, so that a
// write around the OS cache takes it from where it is.
class AlignedBlock {
public:
    AlignedBlock() = default;
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
    ~AlignedBlock() { release(); }

    void assign(std::string_view from, std::int64_t offset) {
        if (from.empty()) {
            bytes_ = {};
            return;
        }
        const auto lead = static_cast<std::size_t>(offset) % platform::kUncachedAlignment;
        if (lead + from.size() > capacity_) {
            release();
            const std::size_t align = platform::kUncachedAlignment;
            const std::size_t size = (lead + from.size() + align - 1) / align * align;
            memory_ = static_cast<char*>(::operator new(size, std::align_val_t{align}));
            capacity_ = size;
        }
        std::memcpy(memory_ + lead, from.data(), from.size());
        bytes_ = {memory_ + lead, from.size()};
    }
    std::string_view bytes() const { return bytes_; }

private:
    void release() {
        if (memory_) ::operator delete(memory_, std::align_val_t{platform::kUncachedAlignment});
        memory_ = nullptr;
        capacity_ = 0;
    }

    char* memory_ = nullptr;
    std::size_t capacity_ = 0;
    std::string_view bytes_;
};

// Hashes and writes the blocks of a body too large to hold, beside the transfer: a single
// connection would otherwise stop for every block's digest and write, which together take
// longer than receiving the block. Each block is copied once (the fetcher reuses its buffer
// as soon as it has handed a block over), then hashed and written by two tasks of its own,
// each in the blocks' order (direct writes side by side into one file only queue on it).
// With two copies the transfer waits only when it is two blocks ahead of the disk or of the
// digest.
class BlockPipeline {
public:
    explicit BlockPipeline(platform::File& file) : file_(file) {}
    ~BlockPipeline() { (void)wait(); }
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // Whether the blocks bypass the OS cache, for a file that is kept: then they are also
    // flushed to the disk every kFlushBehind bytes while the later ones arrive, so that the
    // flush that makes the file durable at the end finds little left to do. Set before the
    // first block.
    void setUncached(bool on) { uncached_ = on; }

    // Starts writing `bytes` at `offset` and, when `digest` is given, adding them to it after
    // the blocks before them. A failed write of an earlier block is returned instead.
    Status add(std::string_view bytes, std::int64_t offset, Sha256* digest) {
        Slot& slot = slots_[next_];
        if (auto err = settle(slot)) return err;
        next_ = (next_ + 1) % kSlots;
        slot.bytes.assign(bytes, offset);
        if (digest) {
            std::shared_future<bool> hashedBefore = lastHash_;
            slot.hashed = start<bool>([&slot, digest, hashedBefore] {
                return (!hashedBefore.valid() || hashedBefore.get()) && digest->update(slot.bytes.bytes());
            }).share();
            lastHash_ = slot.hashed;
        }
        std::shared_future<Status> writtenBefore = lastWrite_;
        slot.written = start<Status>([this, &slot, offset, writtenBefore] {
            if (writtenBefore.valid()) writtenBefore.wait();
            return put(slot.bytes.bytes(), offset);
        }).share();
        lastWrite_ = slot.written;
        flushBehind(bytes.size());
        return std::nullopt;
    }

    // Once every block has landed and been hashed: the first failed write.
    Status wait() {
        Status first;
        for (std::size_t i = 0; i < kSlots; ++i) {
            auto err = settle(slots_[(next_ + i) % kSlots]);
            if (!first) first = std::move(err);
        }
        lastHash_ = {};
        lastWrite_ = {};
        if (flush_.valid()) flush_.get();
        return first;
    }

    // Whether every block given a digest was added to it, once they have all landed.
    bool hashed() const { return hashed_; }

private:
    static constexpr std::size_t kSlots = 2;
    static constexpr std::int64_t kFlushBehind = std::int64_t(32) << 20;
    struct Slot {
        AlignedBlock bytes;
        std::shared_future<bool> hashed;
        std::shared_future<Status> written;
    };

    // Runs `task` on a thread of its own, or here when no thread is to be had.
    template <typename T, typename F>
    static std::future<T> start(F task) {
        try {
            return std::async(std::launch::async, std::move(task));
        } catch (const std::system_error&) {
            return std::async(std::launch::deferred, std::move(task));
        }
    }

    Status settle(Slot& slot) {
        if (slot.hashed.valid() && !slot.hashed.get()) hashed_ = false;
        slot.hashed = {};
        Status err = slot.written.valid() ? slot.written.get() : std::nullopt;
        slot.written = {};
        return err;
    }

    Status put(std::string_view bytes, std::int64_t offset) {
        return uncached_ ? file_.writeAtUncached(bytes, offset) : file_.writeAt(bytes, offset);
    }

    // Flushes what has landed so far on a task of its own, taking no block's place: a flush
    // waits for the disk for tens of milliseconds. Skipped while the one before still runs.
    void flushBehind(std::size_t added) {
        unflushed_ += static_cast<std::int64_t>(added);
        if (!uncached_ || unflushed_ < kFlushBehind) return;
        if (flush_.valid() && flush_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        unflushed_ = 0;
        // Early, not final: a failure here shows again in the flush that makes the file durable.
        flush_ = start<void>([this] { (void)file_.sync(); });
    }

    platform::File& file_;
    bool uncached_ = true;
    Slot slots_[kSlots];
    std::size_t next_ = 0;
    std::shared_future<bool> lastHash_;  // of the last block added
    std::shared_future<Status> lastWrite_;
    bool hashed_ = true;
    std::int64_t unflushed_ = 0;
    std::future<void> flush_;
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

    // Writes the body's bytes from `at` on; `hash`: adds them to the body's digest too (which
    // then has every byte before them).
    Status append(std::string_view bytes, std::int64_t at, bool hash) {
        if (hash && at == 0 && !digest_.start()) return makeError("failed to read response body: cannot start SHA-256");
        if (!created_) {
            path_ = temporaryPath(base_);
            if (auto err = platform::createForWrite(path_, file_)) return makeError("failed to open file: " + err->message);
            created_ = true;
            // A new file at offset 0 becomes the target by a rename; anything else is copied
            // back out, which is cheaper read from the cache than from the disk.
            renameLikely_ = job_.Chunk.Off == 0 && !platform::exists(job_.OutputPath);
            blocks_.setUncached(renameLikely_);
        }
        if (auto err = blocks_.add(bytes, at, hash ? &digest_ : nullptr)) return writeError(*err);
        return std::nullopt;
    }

    // The outcome of the blocks written so far, once they have all landed.
    Status landed() {
        if (auto err = blocks_.wait()) return writeError(*err);
        return std::nullopt;
    }

    // Writes the rest of the body (`size` bytes in all, `tail` the last of them) and, with
    // `digestHex`, puts the digest of the whole body there once every block was added to it.
    Status finish(std::string_view tail, std::int64_t size, std::string* digestHex) {
        const auto at = size - static_cast<std::int64_t>(tail.size());
        if (!tail.empty() || at == 0) {
            if (auto err = append(tail, at, digestHex != nullptr)) return err;
        }
        if (auto err = landed()) return err;
        if (!digestHex) return std::nullopt;
        auto digest = blocks_.hashed() ? digest_.finishHex() : std::nullopt;
        if (!digest) return makeError("failed to read response body: cannot finish SHA-256");
        *digestHex = std::move(*digest);
        return std::nullopt;
    }

    // Puts the whole body (`size` bytes, written by finish) into the target at the chunk's
    // offset; `buffer` is room for copying.
    Status deliver(std::string& buffer, std::int64_t size) {
        const std::string& target = job_.OutputPath;
        if (renameLikely_ && !failed(platform::renameIfAbsent(path_, target))) {
            created_ = false;
            // The record of this chunk must not name a file whose entry the disk may not have.
            platform::syncFolder(pathtext::parent(target, '/'));
            return std::nullopt;
        }
        platform::File out;
        if (auto err = platform::openForWrite(target, out)) return makeError("failed to open file: " + err->message);
        reserveFor(out, job_);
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
    Sha256 digest_;
    BlockPipeline blocks_;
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
        reserveFor(file, job);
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
    fetched.spill = [&](std::string_view bytes) {
        return staged.append(bytes, fetched.spilled, fetched.spillUndigested);
    };
    fetched.spillDigestOffered = true;
    if (report) {
        fetched.received = report->received;
        fetched.abort = report->abort;
    }
    if (auto err = session.fetch(job.Chunk.Url, fetched)) return fetchFailed(std::move(*err), fetched, report);
    const std::int64_t size = fetched.spilled + static_cast<std::int64_t>(fetched.body.size());
    const bool staging = fetched.spilled > 0 || fetched.spillUndigested;
    if (staging) {
        if (auto err = staged.finish(fetched.body, size, fetched.spillUndigested ? &fetched.sha256Hex : nullptr)) {
            return err;
        }
    }
    if (auto err = verify(job, fetched, size, report)) return err;
    if (staging) return staged.deliver(fetched.body, size);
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
