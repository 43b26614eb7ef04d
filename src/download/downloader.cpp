#include "download/downloader.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/path_text.h"
#include "common/strings.h"
#include "download/chunk_transfer.h"
#include "download/http_fetcher.h"
#include "download/resume_saver.h"
#include "download/space_check.h"
#include "platform/file_io.h"
#include "platform/memory.h"

namespace tolvane {

namespace {

constexpr size_t kQueueCapacity = 1000;
// The feeder tops the queue up once it is half empty, not after every job a worker takes.
constexpr size_t kQueueRefillAt = kQueueCapacity / 2;
constexpr int kTransientRetries = 3;
constexpr int kDigestRetries = 1;

// A file's credited share in percent; a file of no declared size has none to show.
double fileShare(std::int64_t credited, std::int64_t size) {
    if (size <= 0) return 0;
    return std::min(100.0, static_cast<double>(credited) / static_cast<double>(size) * 100);
}

// "12.3 MB" (decimal units, as a person reads a speed).
std::string byteText(double bytes) {
    static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB"};
    size_t unit = 0;
    while (bytes >= 1000 && unit + 1 < std::size(units)) {
        bytes /= 1000;
        ++unit;
    }
    return unit == 0 ? format("%.0f B", bytes) : format("%.1f %s", bytes, units[unit]);
}

std::int64_t wallClockSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits for a positive tick period at a time and calls `tick`, until stopped.
class Ticker {
public:
    Ticker(std::chrono::milliseconds period, std::function<void()> tick) {
        thread_ = std::thread([this, period, tick = std::move(tick)] {
            auto next = std::chrono::steady_clock::now() + period;
            std::unique_lock lock(mu_);
            for (;;) {
                if (cv_.wait_until(lock, next, [&] { return stop_; })) return;
                lock.unlock();
                tick();
                lock.lock();
                next += period;
                // After a long stall do not fire a burst of late ticks.
                const auto now = std::chrono::steady_clock::now();
                if (next < now) next = now + period;
            }
        });
    }
    ~Ticker() { stop(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    void stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

std::optional<std::chrono::milliseconds> retryDelay(const TransferReport& report, int retries, int digestRetries,
                                                    std::chrono::milliseconds base, std::chrono::milliseconds limit) {
    using Retry = TransferReport::Retry;
    if (report.retry == Retry::never || retries >= kTransientRetries) return std::nullopt;
    if (report.retry == Retry::digest && digestRetries >= kDigestRetries) return std::nullopt;
    if (report.retry == Retry::transient && report.retryAfter) {
        return std::min<std::chrono::milliseconds>(*report.retryAfter, limit);
    }
    return base * (1 << retries);
}

Downloader::Downloader(std::string downloadPath) : Downloader(std::move(downloadPath), DownloaderOptions{}) {}

Downloader::Downloader(std::string downloadPath, DownloaderOptions options)
    : downloadPath_(std::move(downloadPath)),
      jobQueue_(std::make_shared<BoundedQueue<ChunkJob>>(kQueueCapacity, kQueueRefillAt)),
      options_(std::move(options)) {
    client_ = options_.fetcher ? options_.fetcher : makeHttpFetcher(httpFetcherOptionsFromEnvironment());
    meter_ = SpeedMeter(options_.speedWindow);
    // Each worker reuses one body buffer per run, and a large plan is many small blocks: both
    // must be able to leave with the run.
    platform::configureAllocator();
}

Downloader::~Downloader() { joinRetiredSaver(); }

void Downloader::joinRetiredSaver() {
    std::shared_ptr<ResumeSaver> retired;
    std::future<void> freeing;
    {
        std::lock_guard lock(saverMu_);
        retired.swap(retiredSaver_);
        freeing = std::move(retiredBlocks_);
    }
    // The last reference: its destructor waits for the thread, outside the lock.
    retired.reset();
    if (freeing.valid()) freeing.wait();
}

std::vector<ChunkJob> Downloader::generateChunkJobs(const Manifest& manifest, const std::string& apiBaseURL) const {
    return tolvane::generateChunkJobs(manifest, apiBaseURL, downloadPath());
}

std::string Downloader::downloadPath() const {
    std::lock_guard lock(downloadMu_);
    return downloadPath_;
}

void Downloader::setDownloadPath(std::string path) {
    std::lock_guard lock(downloadMu_);
    downloadPath_ = std::move(path);
}

bool Downloader::isDownloading() const {
    std::lock_guard lock(downloadMu_);
    return isDownloading_;
}

void Downloader::announceRun(const RunClaim&, const Manifest& manifest) {
    std::unique_lock lock(progressMu_);
    progress_ = Progress{};
    progress_.ProductId = manifest.ProductId;
    progress_.Version = manifest.Version;
}

Progress Downloader::GetProgress() const {
    std::shared_lock lock(progressMu_);
    return progress_;
}

void Downloader::Pause() {
    setPaused(true);
    restartSpeed();
    // Chunks finishing while paused are saved at once: a paused download may be the last
    // thing before the user quits.
    std::shared_ptr<ResumeSaver> saver;
    {
        std::lock_guard lock(saverMu_);
        saver = saver_;
    }
    if (saver) saver->setImmediate(true);
}

void Downloader::Resume() {
    restartSpeed();
    setPaused(false);
    pauseCond_.notify_all();
    std::shared_ptr<ResumeSaver> saver;
    {
        std::lock_guard lock(saverMu_);
        saver = saver_;
    }
    if (saver) saver->setImmediate(false);
}

void Downloader::setPaused(bool on) {
    // One hold for both: whoever comes last, the gate and what the record says agree.
    std::lock_guard lock(pauseMu_);
    paused_ = on;
    std::unique_lock progressLock(progressMu_);
    progress_.IsPaused = on;
    // Nothing moves while paused; the next tick after Resume measures afresh.
    progress_.Speed = 0;
    progress_.ETA = 0;
}

void Downloader::restartSpeed() {
    std::lock_guard lock(meterMu_);
    meter_.restart(received_.load(), options_.clock());
}

void Downloader::updateRates() {
    double speed = 0;
    {
        std::lock_guard lock(meterMu_);
        speed = meter_.sample(received_.load(), options_.clock());
    }
    std::unique_lock lock(progressMu_);
    if (progress_.IsPaused || progress_.IsComplete) {
        progress_.Speed = 0;
        progress_.ETA = 0;
        return;
    }
    progress_.Speed = std::round(speed);
    progress_.ETA = secondsLeft(progress_.TotalBytes - progress_.BytesDownloaded, speed);
}

void Downloader::reset(const Manifest& manifest, bool startPaused) {
    {
        std::unique_lock lock(progressMu_);
        progress_ = Progress{};
        progress_.ProductId = manifest.ProductId;
        progress_.Version = manifest.Version;
        creditedPerFile_.clear();
        firstFailure_.clear();
    }
    {
        std::lock_guard lock(pauseMu_);
        // A Cancel may already have come between the claim and now.
        abandoned_ = stopping_.load();
    }
    received_ = 0;
    restartSpeed();
    setPaused(startPaused);
    {
        std::unique_lock lock(completedChunksMu_);
        completedChunks_ = CompletedChunks();
    }
    // Every run gets its own queue: workers of a run only ever see that run's jobs.
    jobQueue_ = std::make_shared<BoundedQueue<ChunkJob>>(kQueueCapacity, kQueueRefillAt);
    {
        std::lock_guard lock(dirtyMu_);
        dirtyFiles_.clear();
    }
    savesAbandoned_ = false;
    failedJobs_ = 0;
}

void Downloader::loadProgress(const Manifest& manifest) {
    CompletedChunks completed(manifest);
    std::string text;
    // Missing or unreadable: nothing to resume.
    if (!failed(platform::readWholeFile(resumeFile_, text))) {
        // Cut short or not of the expected shape: ignored, the first save replaces it.
        if (failed(visitDownloadState(text, [&](std::string_view key, bool done) { completed.load(key, done); }))) {
            completed = CompletedChunks(manifest);
        }
    }
    std::unique_lock lock(completedChunksMu_);
    completedChunks_ = std::move(completed);
}

void Downloader::saveProgress() {
    try {
        saveProgressOnce();
    } catch (const std::exception& e) {
        std::printf("failed to write progress file: %s\n", e.what());
        std::fflush(stdout);
    }
}

void Downloader::saveProgressOnce() {
    // The save lock is held while the save reads the run's state and while it puts the new
    // record in place, not while it waits or flushes (the data files, the record itself): the
    // end of a completed run takes it to remove the record, and must not wait for a flush that
    // record no longer needs.
    const auto failedToWrite = [](const Error& err) {
        std::printf("failed to write progress file: %s\n", err.message.c_str());
        std::fflush(stdout);
    };
    std::function<void()> awaitRecord;
    {
        std::lock_guard saveLock(saveMutex());
        if (savesAbandoned_) return;
        awaitRecord = awaitRecord_;
    }
    if (awaitRecord) awaitRecord();
    CompletedChunks completed;
    std::vector<std::string> dirty;
    {
        std::lock_guard saveLock(saveMutex());
        if (savesAbandoned_) return;
        {
            std::shared_lock lock(completedChunksMu_);
            completed = completedChunks_;
        }
        // Taken after the copy: every chunk in the copy was written before its file was marked.
        std::lock_guard lock(dirtyMu_);
        dirty.assign(dirtyFiles_.begin(), dirtyFiles_.end());
        dirtyFiles_.clear();
    }
    // The record must never claim bytes the disk may not have.
    if (auto err = options_.flushFiles ? options_.flushFiles(dirty, savesAbandoned_)
                                       : syncFiles(dirty, &savesAbandoned_)) {
        if (savesAbandoned_) return;
        {
            std::lock_guard lock(dirtyMu_);
            dirtyFiles_.insert(dirty.begin(), dirty.end());
        }
        return failedToWrite(*err);
    }
    if (savesAbandoned_) return;
    const std::int64_t timestamp = options_.now ? options_.now() : wallClockSeconds();
    const std::string text = encodeDownloadState(completed.encodeTable(), timestamp);
    StagedFile staged;
    if (auto err = staged.write(resumeFile_, text)) return failedToWrite(*err);
    if (options_.onStaged) options_.onStaged();
    {
        std::lock_guard saveLock(saveMutex());
        if (savesAbandoned_) return;
        if (auto err = staged.replace()) return failedToWrite(*err);
        if (options_.onSaved) options_.onSaved(DownloadState{completed.table(), timestamp});
    }
    staged.flushEntry();
}

void Downloader::worker(const std::shared_ptr<BoundedQueue<ChunkJob>>& queue, ResumeSaver& saver,
                        std::unique_ptr<ChunkSession>& session) {
    std::string noSession;
    try {
        session = client_->newSession(sessionLimits_);
    } catch (const std::exception& e) {
        noSession = e.what();  // every job this worker takes fails with it
    }
    // A stopped run's workers leave with their job; the jobs still queued go too, so the
    // feeder is never left waiting for room.
    const auto leave = [&] { queue->closeAndDrop(); };
    // Small chunks go several at a time: one at a time, each would wait a whole round trip
    // for its first byte. Large ones keep a transfer to themselves.
    const bool streams = session && session->maxInFlight() > 1;
    const auto batchable = [&](const ChunkJob& job) {
        return streams && job.Chunk.Len > 0 && job.Chunk.Len < kBatchedChunkLimit;
    };
    // Jobs this worker took but did not start (one that could not join a stream): they go
    // before anything new from the queue.
    std::deque<ChunkJob> carried;
    const auto take = [&](bool wait) -> std::optional<ChunkJob> {
        if (carried.empty()) return wait ? queue->pop() : queue->tryPop();
        ChunkJob job = std::move(carried.front());
        carried.pop_front();
        return job;
    };
    for (;;) {
        auto job = take(true);
        if (!job) return;
        if (!waitToGo()) return leave();
        if (batchable(*job)) {
            // Only what is queued already: a stream never waits for the feeder. A job is taken
            // only when a transfer and the bytes are free for it, so the end of a run spreads over
            // all workers, and a job never sits in one worker's stream waiting for room.
            const auto more = [&](std::int64_t room) -> std::optional<ChunkJob> {
                auto next = take(false);
                if (next && (!batchable(*next) || next->Chunk.Len > room)) {
                    carried.push_front(std::move(*next));
                    return std::nullopt;
                }
                return next;
            };
            if (!runStream(std::move(*job), *session, saver, more)) return leave();
            continue;
        }
        if (!runJob(*job, session.get(), noSession, saver)) return leave();
    }
}

bool Downloader::gateOpen() {
    std::lock_guard lock(pauseMu_);
    return !paused_ && !abandoned_;
}

TransferReport Downloader::freshReport() {
    TransferReport report;
    report.received = [this](std::size_t n) {
        received_ += static_cast<std::int64_t>(n);
        // Stalls this transfer (and its worker's others) while the workers together are ahead
        // of the limit.
        if (options_.limiter) options_.limiter->acquire(static_cast<std::int64_t>(n));
    };
    report.abort = &stopping_;
    return report;
}

bool Downloader::runJob(const ChunkJob& job, ChunkSession* session, const std::string& noSession,
                        ResumeSaver& saver, std::optional<FailedAttempt> failed) {
    Status err;
    int retries = 0;
    int digestRetries = 0;
    for (;;) {
        TransferReport report;
        if (failed) {
            err = std::move(failed->err);
            report = std::move(failed->report);
            failed.reset();
        } else {
            report = freshReport();
            err = attempt(job, session, noSession, report);
        }
        if (!err) break;
        // A stopped run's failures are not the chunk's.
        if (stopping_) return false;
        if (linksExpired(report)) {
            log::printf("Chunk %s: %s; the run's links have expired", job.key().c_str(), err->message.c_str());
            stopRun(kLinksExpired);
            return false;
        }
        const auto pause = retryDelay(report, retries, digestRetries, options_.retryBase, options_.retryAfterLimit);
        if (!pause) break;
        ++retries;
        const bool digest = report.retry == TransferReport::Retry::digest;
        if (digest) ++digestRetries;
        log::printf("Retrying chunk %s in %lld ms (retry %d of %d): %s", job.key().c_str(),
                    static_cast<long long>(pause->count()), digest ? digestRetries : retries,
                    digest ? kDigestRetries : kTransientRetries, err->message.c_str());
        // A Pause meanwhile holds the retry at the gate like any other job.
        if (!waitToGo(*pause)) return false;
    }
    if (!err) {
        recordCompleted(job);
        {
            std::unique_lock lock(progressMu_);
            --progress_.ActiveConnections;
        }
        saver.markDue();
        return true;
    }
    ++failedJobs_;
    log::printf("Chunk %s failed: %s", job.key().c_str(), err->message.c_str());
    std::unique_lock lock(progressMu_);
    progress_.Error = format("Failed to download %s: %s", job.File->Path.c_str(), err->message.c_str());
    if (firstFailure_.empty()) firstFailure_ = progress_.Error;
    return true;
}

bool Downloader::runStream(ChunkJob first, ChunkSession& session, ResumeSaver& saver,
                           const std::function<std::optional<ChunkJob>(std::int64_t room)>& more) {
    // A worker with a stream in hand is one active connection, as with one chunk in hand.
    const FileEntry* shown = first.File.get();
    {
        std::unique_lock lock(progressMu_);
        progress_.CurrentFile = first.File->Path;
        progress_.FileProgress = fileShare(creditedPerFile_[first.File->Path], first.File->Size);
        ++progress_.ActiveConnections;
    }
    std::optional<ChunkJob> pending = std::move(first);
    // The jobs given to the stream and not yet told of, where they stay put until then.
    std::list<ChunkJob> open;
    std::vector<std::pair<ChunkJob, FailedAttempt>> failures;
    const auto next = [&](std::int64_t room) -> const ChunkJob* {
        std::optional<ChunkJob> job;
        if (pending) {
            job = std::exchange(pending, std::nullopt);
        } else if (!stopping_ && gateOpen() && failures.empty()) {
            // A pause (or a stop) lets the transfers in flight finish and starts no more; so
            // does a failure, whose job then goes on alone with its retries before the rest.
            job = more(room);
        }
        if (!job) return nullptr;
        if (job->File.get() != shown) {
            shown = job->File.get();
            std::unique_lock lock(progressMu_);
            progress_.CurrentFile = shown->Path;
            progress_.FileProgress = fileShare(creditedPerFile_[shown->Path], shown->Size);
        }
        return &open.emplace_back(std::move(*job));
    };
    try {
        downloadChunks(next, session, freshReport(), [&](const ChunkJob& job, Status err, const TransferReport& report) {
            const auto it = std::find_if(open.begin(), open.end(), [&](const ChunkJob& j) { return &j == &job; });
            if (err) {
                failures.emplace_back(std::move(*it), FailedAttempt{std::move(err), report});
            } else {
                recordCompleted(job);
                saver.markDue();
            }
            open.erase(it);
        });
    } catch (const std::exception& e) {
        // Out of memory or threads inside the stream: its unfinished attempts failed.
        for (auto& job : open) failures.emplace_back(std::move(job), FailedAttempt{makeError(e.what()), TransferReport{}});
    }
    {
        std::unique_lock lock(progressMu_);
        --progress_.ActiveConnections;
    }
    // The failed ones go on alone, each with the retries it would have had on its own.
    for (auto& [job, failed] : failures) {
        if (!runJob(job, &session, std::string(), saver, std::move(failed))) return false;
    }
    return true;
}

bool Downloader::waitToGo(std::chrono::milliseconds pause) {
    std::unique_lock lock(pauseMu_);
    if (pause.count() > 0) {
        // Woken early only when the run is abandoned: whoever ends it never waits out a back-off.
        if (pauseCond_.wait_for(lock, pause, [&] { return abandoned_; })) return false;
    }
    const auto free = [&] { return !paused_ || abandoned_; };
    if (!free()) {
        const auto tell = [&](int change) {
            held_ += change;
            if (options_.onHeld) options_.onHeld(held_);
        };
        tell(+1);
        pauseCond_.wait(lock, free);
        tell(-1);
    }
    return !abandoned_;
}

Status Downloader::attempt(const ChunkJob& job, ChunkSession* session, const std::string& noSession,
                           TransferReport& report) {
    bool counted = false;
    Status err;
    try {
        {
            std::unique_lock lock(progressMu_);
            progress_.CurrentFile = job.File->Path;
            progress_.FileProgress = fileShare(creditedPerFile_[job.File->Path], job.File->Size);
            ++progress_.ActiveConnections;
            counted = true;
        }
        err = session ? downloadChunk(job, *session, resumeFile_, &report) : makeError(noSession);
        if (!err) return std::nullopt;
    } catch (const std::exception& e) {
        // Out of memory or threads inside a transfer: that attempt failed, the run goes on.
        err = makeError(e.what());
    }
    if (counted) {
        std::unique_lock lock(progressMu_);
        --progress_.ActiveConnections;
    }
    return err;
}

void Downloader::recordCompleted(const ChunkJob& job) {
    if (awaitRecord_) awaitRecord_();
    {
        std::lock_guard lock(dirtyMu_);
        dirtyFiles_.insert(job.OutputPath);
    }
    {
        std::unique_lock lock(completedChunksMu_);
        completedChunks_.markDone(static_cast<std::size_t>(job.FileIdx), static_cast<std::size_t>(job.ChunkIdx));
    }
    std::unique_lock lock(progressMu_);
    progress_.BytesDownloaded += job.Chunk.Len;
    const std::int64_t credited = creditedPerFile_[job.File->Path] += job.Chunk.Len;
    if (progress_.CurrentFile == job.File->Path) progress_.FileProgress = fileShare(credited, job.File->Size);
    // With nothing to divide by there is no finite share: keep the last one.
    if (progress_.TotalBytes > 0) {
        progress_.Percent =
            static_cast<double>(progress_.BytesDownloaded) / static_cast<double>(progress_.TotalBytes) * 100;
    }
}

void Downloader::removeStaleTemporaries(const std::string& folder, const std::string& resumeName) {
    std::vector<std::string> names;
    if (failed(platform::listFolder(folder, names))) return;
    const unsigned long self = platform::currentProcessId();
    for (const auto& name : names) {
        // Ours may still be in use by another engine of this process; any other process's
        // were left by a crash (two programs downloading one product into one folder is
        // already a race over its files).
        const auto owner = temporaryOwner(name, resumeName);
        if (owner && *owner != self) (void)platform::removeFile(pathtext::joinInside(folder, name));
    }
}

std::optional<Downloader::RunClaim> Downloader::claimRun() {
    std::lock_guard lock(downloadMu_);
    if (isDownloading_) return std::nullopt;
    isDownloading_ = true;
    stopReason_.clear();
    stopping_ = false;
    return RunClaim(this);
}

void Downloader::Cancel() { stopRun(kDownloadCancelled); }

void Downloader::stopRun(const char* reason) {
    std::shared_ptr<BoundedQueue<ChunkJob>> queue;
    {
        std::lock_guard lock(downloadMu_);
        if (!isDownloading_) return;
        if (stopReason_.empty()) {
            stopReason_ = reason;
            log::printf("Stopping the download: %s", reason);
        }
        stopping_ = true;
        queue = jobQueue_;
    }
    abandonRun();
    // Before the run's reset this is the previous run's queue, which nobody uses any more;
    // after it, the workers find the stop at their next job either way.
    queue->closeAndDrop();
}

std::string Downloader::stopReason() const {
    std::lock_guard lock(downloadMu_);
    return stopReason_;
}

bool Downloader::linksExpired(const TransferReport& report) const {
    if (!linksMayExpire_) return false;
    switch (report.httpStatus) {
        case 401:
        case 403:
        case 404:
        case 410:
            return true;
        default:
            return false;
    }
}

void Downloader::RunClaim::release() {
    if (engine_ == nullptr) return;
    std::lock_guard lock(engine_->downloadMu_);
    engine_->isDownloading_ = false;
    engine_ = nullptr;
}

Status Downloader::StartDownload(const Manifest& manifest, const std::string& apiBaseURL,
                                 ProgressCallback callback) {
    // The manifest's own faults are reported before a run in progress.
    if (auto err = validateManifest(manifest, downloadPath())) return err;
    auto claim = claimRun();
    if (!claim) return makeError("download already in progress");
    return StartDownload(std::move(*claim), manifest, apiBaseURL, std::move(callback));
}

Status Downloader::StartDownload(RunClaim claim, const Manifest& manifest, const std::string& apiBaseURL,
                                 ProgressCallback callback, RunSummary* summary, RunOptions options) {
    // Read once: a folder change while this run goes on applies to the next one.
    const std::string folder = options.folder.empty() ? downloadPath() : options.folder;
    if (summary) summary->folder = folder;
    if (auto err = validateManifest(manifest, folder)) return err;

    joinRetiredSaver();
    {
        std::lock_guard lock(downloadMu_);
        reset(manifest, options.startPaused);
    }
    linksMayExpire_ = options.linksExpireAt.has_value();
    if (options.linksExpireAt && (options_.now ? options_.now() : wallClockSeconds()) >= *options.linksExpireAt) {
        log::printf("Download of %s %s not taken up again: its links are too old", manifest.ProductId.c_str(),
                    manifest.Version.c_str());
        stopRun(kLinksExpired);
    }
    sessionLimits_ = options.limits;
    awaitRecord_ = std::move(options.awaitRecord);
    Status result;
    try {
        result = stopping_ ? endStopped(callback) : run(manifest, folder, apiBaseURL, callback);
    } catch (const std::exception& e) {
        // Out of memory on a huge plan, or no thread to be had: this download ends with an
        // error, the program goes on. Completed chunks are on record for a rerun.
        result = makeError(format("download failed: %s", e.what()));
        try {
            std::unique_lock lock(progressMu_);
            progress_.IsComplete = true;
            progress_.ActiveConnections = 0;
            progress_.Error = result->message;
        } catch (const std::exception&) {
        }
    }
    if (result) {
        // A run refused before its first chunk (no room, no folder) is over too: a page that
        // polls would otherwise wait on the fresh record for ever.
        std::unique_lock lock(progressMu_);
        if (!progress_.IsComplete) {
            progress_.IsComplete = true;
            progress_.ActiveConnections = 0;
            if (progress_.Error.empty()) progress_.Error = result->message;
        }
    }
    if (summary) {
        const std::string stopped = stopReason();
        std::shared_lock lock(progressMu_);
        summary->firstFailure = stopped.empty() ? firstFailure_ : stopped;
        summary->received = received_.load();
    }
    dropRunTables();
    awaitRecord_ = nullptr;
    claim.release();
    return result;
}

void Downloader::dropRunTables() {
    // An idle program should not keep what only a run needs: the record of a plan of 100,000
    // chunks alone is several MiB, and the next run loads its own. Freed outside the locks.
    CompletedChunks completed;
    std::map<std::string, std::int64_t> credited;
    {
        std::unique_lock lock(completedChunksMu_);
        std::swap(completed, completedChunks_);
    }
    {
        std::unique_lock lock(progressMu_);
        credited.swap(creditedPerFile_);
    }
}

void Downloader::abandonRun() {
    {
        std::lock_guard lock(pauseMu_);
        abandoned_ = true;
    }
    pauseCond_.notify_all();
}

Status Downloader::run(const Manifest& manifest, const std::string& downloadFolder, const std::string& apiBaseURL,
                       const ProgressCallback& callback) {
    RunPlan plan;
    if (auto err = pendingJobs(manifest, downloadFolder, apiBaseURL, plan)) return err;
    const auto report = [&] {
        try {
            if (callback) callback(GetProgress());
        } catch (const std::exception&) {
            // A snapshot the caller could not take in is followed by the next one.
        }
    };
    if (plan.pending.empty()) {
        {
            std::unique_lock lock(progressMu_);
            progress_.Percent = 100;
            progress_.IsComplete = true;
        }
        report();
        logEnd(manifest, plan, 0);
        return std::nullopt;
    }

    auto saver = std::make_shared<ResumeSaver>(options_.saveWindow, [this] { saveProgress(); }, options_.clock);
    // Leaving early, the run keeps what it recorded; either way Pause stops reaching it.
    struct SaverGuard {
        Downloader& self;
        ResumeSaver& saver;
        bool finished = false;
        ~SaverGuard() {
            if (!finished) saver.finish(true);
            std::lock_guard lock(self.saverMu_);
            self.saver_.reset();
        }
    } saverGuard{*this, *saver};
    {
        std::lock_guard lock(saverMu_);
        saver_ = saver;
    }
    {
        // A Pause between the reset and now found no saver to tell.
        std::lock_guard lock(pauseMu_);
        if (paused_) saver->setImmediate(true);
    }
    runWorkers(plan, *saver, report);
    saverGuard.finished = true;
    Status result = finish(manifest, plan, *saver, report);
    if (savesAbandoned_) {
        // Kept rather than joined here: its flush may take the disk a while yet.
        std::lock_guard lock(saverMu_);
        retiredSaver_ = std::move(saver);
    }
    return result;
}

Status Downloader::pendingJobs(const Manifest& manifest, const std::string& downloadFolder,
                               const std::string& apiBaseURL, RunPlan& plan) {
    std::int64_t total = 0;
    for (const auto& file : manifest.Files) total += file.Size;  // validated: no overflow
    {
        std::unique_lock lock(progressMu_);
        progress_.TotalBytes = total;
    }

    resumeFile_ = pathtext::joinInside(downloadFolder, resumeFileName(manifest));
    loadProgress(manifest);

    plan.folder = pathtext::clean(downloadFolder, '/');
    if (auto err = platform::createFolders(plan.folder)) {
        return makeError("failed to create download directory: " + err->message);
    }
    removeStaleTemporaries(plan.folder, resumeFileName(manifest));

    // Jobs are made only as the workers take them: a restart of a large plan starts at once.
    plan.jobs = std::make_unique<ChunkPlan>(manifest, apiBaseURL, downloadFolder);
    size_t done = 0;
    {
        std::vector<std::int64_t> creditedPerFile(manifest.Files.size(), 0);
        std::shared_lock tableLock(completedChunksMu_);
        plan.jobs->forEach([&](ChunkPlan::Ref ref, std::int64_t len) {
            if (!completedChunks_.done(ref.file, ref.chunk)) {
                plan.pending.push_back(ref);
                return;
            }
            plan.skipped += len;
            creditedPerFile[ref.file] += len;
            ++done;
        });
        std::map<std::string, std::int64_t> credited;
        for (size_t i = 0; i < creditedPerFile.size(); ++i) {
            if (creditedPerFile[i] > 0) credited[manifest.Files[i].Path] += creditedPerFile[i];
        }
        std::unique_lock lock(progressMu_);
        progress_.BytesDownloaded += plan.skipped;
        creditedPerFile_ = std::move(credited);
    }
    plan.pending.shrink_to_fit();
    // Refused before the first byte, rather than found out when the disk is full at 90 %.
    const auto pending = [&plan](const PendingWrite& visit) {
        for (const auto ref : plan.pending) visit(plan.jobs->outputPath(ref), plan.jobs->offset(ref), plan.jobs->length(ref));
    };
    if (auto err = checkFreeSpace(pending, maxConnections_, plan.folder)) return err;
    plan.planned = plan.pending.size() + done;
    log::printf("Download started: %s %s into %s, %zu files, %lld bytes, %zu of %zu chunks already done",
                manifest.ProductId.c_str(), manifest.Version.c_str(), plan.folder.c_str(), manifest.Files.size(),
                static_cast<long long>(total), done, plan.planned);
    plan.startedAt = options_.clock();
    return std::nullopt;
}

void Downloader::runWorkers(RunPlan& plan, ResumeSaver& saver, const std::function<void()>& report) {
    const auto queue = jobQueue_;
    // The workers' sessions go after the threads and after the arenas' kept tops (see
    // platform::KeptArenaTops): freeing their buffers is what hands those back.
    std::vector<std::unique_ptr<ChunkSession>> sessions(static_cast<size_t>(maxConnections_));
    const platform::KeptArenaTops keptTops;
    std::vector<std::thread> threads;  // the feeder, then the workers
    threads.reserve(static_cast<size_t>(maxConnections_) + 1);
    // Leaving early (a thread that could not be made), the others must not wait for jobs or
    // at the pause gate before they are joined.
    struct JoinAll {
        Downloader& self;
        BoundedQueue<ChunkJob>& queue;
        std::vector<std::thread>& threads;
        bool finished = false;
        ~JoinAll() {
            if (!finished) {
                queue.closeAndDrop();
                self.abandonRun();
            }
            for (auto& t : threads) {
                if (t.joinable()) t.join();
            }
        }
    } joinAll{*this, *queue, threads};
    // Preparation is not transfer time; the first bytes may arrive as soon as a worker starts.
    restartSpeed();
    std::string feederError;
    threads.emplace_back([&plan, &feederError, queue] {
        try {
            for (const auto ref : plan.pending) {
                if (!queue->push(plan.jobs->job(ref))) break;
            }
        } catch (const std::exception& e) {
            feederError = e.what();
        }
        queue->close();
    });
    for (auto& session : sessions) {
        threads.emplace_back([this, queue, &saver, &session] { worker(queue, saver, session); });
    }
    Ticker ticker(options_.reportInterval, [&] {
        updateRates();
        report();
    });

    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    threads[0].join();
    joinAll.finished = true;
    // The run's own last report is the last one.
    ticker.stop();
    // Jobs that never reached the queue were not attempted: the run cannot claim them.
    if (!feederError.empty()) throw std::runtime_error(feederError);
}

Status Downloader::endStopped(const ProgressCallback& callback) {
    const std::string reason = stopReason();
    {
        std::unique_lock lock(progressMu_);
        progress_.IsComplete = true;
        progress_.ActiveConnections = 0;
        progress_.Speed = 0;
        progress_.ETA = 0;
        progress_.Error = reason;
    }
    try {
        if (callback) callback(GetProgress());
    } catch (const std::exception&) {
    }
    return makeError(reason);
}

Status Downloader::finish(const Manifest& manifest, const RunPlan& plan, ResumeSaver& saver,
                          const std::function<void()>& report) {
    if (stopping_) {
        // What was fetched stays on record, so a later download of this product continues.
        saver.finish(true);
        const double seconds = std::chrono::duration<double>(options_.clock() - plan.startedAt).count();
        log::printf("Download stopped: %s %s after %.1f s: %s", manifest.ProductId.c_str(), manifest.Version.c_str(),
                    seconds, stopReason().c_str());
        {
            std::unique_lock lock(progressMu_);
            if (progress_.TotalBytes > 0) {
                progress_.Percent = static_cast<double>(progress_.BytesDownloaded) /
                                    static_cast<double>(progress_.TotalBytes) * 100;
            }
        }
        return endStopped([&](const Progress&) { report(); });
    }
    const int failed = failedJobs_.load();
    {
        std::unique_lock lock(progressMu_);
        progress_.IsComplete = true;
        progress_.Speed = 0;
        progress_.ETA = 0;
        if (failed == 0) {
            progress_.Percent = 100;
        } else if (progress_.TotalBytes > 0) {
            progress_.Percent = static_cast<double>(progress_.BytesDownloaded) /
                                static_cast<double>(progress_.TotalBytes) * 100;
        }
    }
    report();
    logEnd(manifest, plan, failed);
    if (failed == 0) {
        // Nothing left to resume: a save still due would only recreate the file, and one under
        // way ends without writing it.
        platform::File removed;
        {
            std::lock_guard saveLock(saveMutex());
            savesAbandoned_ = true;
            removed = platform::holdBlocks(resumeFile_);
            (void)platform::removeFile(resumeFile_);
        }
        saver.abandon();
        // The name is gone; the page that waits for the run's end need not wait for the disk
        // to take back the blocks.
        if (removed.isOpen()) {
            try {
                auto freeing = std::async(std::launch::async, [file = std::move(removed)]() mutable { (void)file.close(); });
                std::lock_guard lock(saverMu_);
                retiredBlocks_ = std::move(freeing);
            } catch (const std::system_error&) {
                // No thread to be had: the file went with the task, and was closed here.
            }
        }
    } else {
        // Kept for the rerun, with every chunk of this run recorded now.
        saver.finish(true);
    }
    if (failed > 0) {
        return makeError(format("download incomplete: %d of %zu chunks failed", failed, plan.planned));
    }
    return std::nullopt;
}

void Downloader::logEnd(const Manifest& manifest, const RunPlan& plan, int failed) const {
    const double seconds = std::chrono::duration<double>(options_.clock() - plan.startedAt).count();
    const std::int64_t fetched = GetProgress().BytesDownloaded - plan.skipped;
    const std::string average = seconds > 0 ? byteText(static_cast<double>(fetched) / seconds) + "/s" : "-";
    if (failed == 0) {
        log::printf("Download complete: %s %s, %lld bytes fetched in %.1f s (%s average)", manifest.ProductId.c_str(),
                    manifest.Version.c_str(), static_cast<long long>(fetched), seconds, average.c_str());
    } else {
        log::printf("Download failed: %s %s, %d of %zu chunks failed, %lld bytes fetched in %.1f s (%s average)",
                    manifest.ProductId.c_str(), manifest.Version.c_str(), failed, plan.planned,
                    static_cast<long long>(fetched), seconds, average.c_str());
    }
}

}  // namespace tolvane
