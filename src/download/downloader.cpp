#include "download/downloader.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "common/path_text.h"
#include "common/strings.h"
#include "download/chunk_transfer.h"
#include "download/resume_saver.h"
#include "platform/file_io.h"
#include "platform/memory.h"

namespace tolvane {

namespace {

constexpr size_t kQueueCapacity = 1000;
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

Status checkSizes(const Manifest& manifest) {
    constexpr std::int64_t kMax = INT64_MAX;
    // Both totals are counted as the run counts them: every size into TotalBytes, every job's
    // length (a whole file's size for a file without chunks) into BytesDownloaded.
    std::int64_t sizes = 0;
    std::int64_t lengths = 0;
    const auto tooLarge = [](const char* what) {
        return makeError(format("invalid manifest: the %s add up to more than %lld bytes", what, (long long)kMax));
    };
    for (const auto& file : manifest.Files) {
        const std::string name = quote(file.Path);
        if (file.Size < 0) {
            return makeError(format("invalid file %s: negative size %lld", name.c_str(), (long long)file.Size));
        }
        if (file.Size > kMax - sizes) return tooLarge("file sizes");
        sizes += file.Size;
        if (file.Chunks.empty()) {
            if (file.Size > kMax - lengths) return tooLarge("job lengths");
            lengths += file.Size;
        }
        for (size_t j = 0; j < file.Chunks.size(); ++j) {
            const auto& c = file.Chunks[j];
            if (c.Off < 0 || c.Len < 0) {
                return makeError(format("invalid chunk %zu of file %s: negative offset or length (off %lld, len %lld)",
                                        j, name.c_str(), (long long)c.Off, (long long)c.Len));
            }
            if (c.Len > kMax - c.Off) {
                return makeError(format("invalid chunk %zu of file %s: range overflows", j, name.c_str()));
            }
            if (c.Len > kMax - lengths) return tooLarge("job lengths");
            lengths += c.Len;
        }
    }
    return std::nullopt;
}

Downloader::Downloader(std::string downloadPath) : Downloader(std::move(downloadPath), DownloaderOptions{}) {}

Downloader::Downloader(std::string downloadPath, DownloaderOptions options)
    : downloadPath_(std::move(downloadPath)),
      jobQueue_(std::make_shared<BoundedQueue<ChunkJob>>(kQueueCapacity)),
      options_(std::move(options)) {
    client_ = options_.fetcher ? options_.fetcher : makeHttpFetcher();
    meter_ = SpeedMeter(options_.speedWindow);
    // Each worker reuses one body buffer per run; this makes the buffers leave with the run.
    platform::mapLargeBuffersSeparately();
}

Downloader::~Downloader() = default;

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
    meter_.restart(received_.load(), std::chrono::steady_clock::now());
}

void Downloader::updateRates() {
    double speed = 0;
    {
        std::lock_guard lock(meterMu_);
        speed = meter_.sample(received_.load(), std::chrono::steady_clock::now());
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

void Downloader::reset() {
    {
        std::unique_lock lock(progressMu_);
        progress_ = Progress{};
        creditedPerFile_.clear();
        firstFailure_.clear();
    }
    {
        std::lock_guard lock(pauseMu_);
        abandoned_ = false;
    }
    received_ = 0;
    restartSpeed();
    setPaused(false);
    {
        std::unique_lock lock(completedChunksMu_);
        completedChunks_.clear();
    }
    // Every run gets its own queue: workers of a run only ever see that run's jobs.
    jobQueue_ = std::make_shared<BoundedQueue<ChunkJob>>(kQueueCapacity);
    {
        std::lock_guard lock(dirtyMu_);
        dirtyFiles_.clear();
    }
    failedJobs_ = 0;
}

void Downloader::loadProgress() {
    std::string text;
    // Missing or unreadable: nothing to resume.
    if (failed(platform::readWholeFile(resumeFile_, text))) return;
    DownloadState state;
    // Cut short or not of the expected shape: ignored, the first save replaces it.
    if (failed(decodeDownloadState(text, state))) return;
    std::unique_lock lock(completedChunksMu_);
    completedChunks_ = std::move(state.CompletedChunks);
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
    std::lock_guard saveLock(saveMutex());
    DownloadState state;
    {
        std::shared_lock lock(completedChunksMu_);
        state.CompletedChunks = completedChunks_;
    }
    // Taken after the copy: every chunk in the copy was written before its file was marked.
    std::vector<std::string> dirty;
    {
        std::lock_guard lock(dirtyMu_);
        dirty.assign(dirtyFiles_.begin(), dirtyFiles_.end());
        dirtyFiles_.clear();
    }
    // The record must never claim bytes the disk may not have.
    if (auto err = syncFiles(dirty)) {
        {
            std::lock_guard lock(dirtyMu_);
            dirtyFiles_.insert(dirty.begin(), dirty.end());
        }
        std::printf("failed to write progress file: %s\n", err->message.c_str());
        std::fflush(stdout);
        return;
    }
    state.Timestamp = options_.now ? options_.now() : wallClockSeconds();
    const std::string text = encodeJson(state);
    if (auto err = writeFileAtomic(resumeFile_, text)) {
        std::printf("failed to write progress file: %s\n", err->message.c_str());
        std::fflush(stdout);
        return;
    }
    if (options_.onSaved) options_.onSaved(state);
}

void Downloader::worker(const std::shared_ptr<BoundedQueue<ChunkJob>>& queue, ResumeSaver& saver) {
    std::unique_ptr<ChunkSession> session;
    std::string noSession;
    try {
        session = client_->newSession();
    } catch (const std::exception& e) {
        noSession = e.what();  // every job this worker takes fails with it
    }
    while (auto job = queue->pop()) {
        if (!waitToGo()) return;
        Status err;
        int retries = 0;
        int digestRetries = 0;
        for (;;) {
            TransferReport report;
            report.received = [this](std::size_t n) { received_ += static_cast<std::int64_t>(n); };
            err = attempt(*job, session.get(), noSession, report);
            if (!err) break;
            const auto pause = retryDelay(report, retries, digestRetries, options_.retryBase, options_.retryAfterLimit);
            if (!pause) break;
            ++retries;
            const bool digest = report.retry == TransferReport::Retry::digest;
            if (digest) ++digestRetries;
            log::printf("Retrying chunk %s in %lld ms (retry %d of %d): %s", job->key().c_str(),
                        static_cast<long long>(pause->count()), digest ? digestRetries : retries,
                        digest ? kDigestRetries : kTransientRetries, err->message.c_str());
            // A Pause meanwhile holds the retry at the gate like any other job.
            if (!waitToGo(*pause)) return;
        }
        if (!err) {
            recordCompleted(*job);
            saver.markDue();
            continue;
        }
        ++failedJobs_;
        log::printf("Chunk %s failed: %s", job->key().c_str(), err->message.c_str());
        std::unique_lock lock(progressMu_);
        progress_.Error = format("Failed to download %s: %s", job->File->Path.c_str(), err->message.c_str());
        if (firstFailure_.empty()) firstFailure_ = progress_.Error;
    }
}

bool Downloader::waitToGo(std::chrono::milliseconds pause) {
    std::unique_lock lock(pauseMu_);
    if (pause.count() > 0) {
        // Woken early only when the run is abandoned: whoever ends it never waits out a back-off.
        if (pauseCond_.wait_for(lock, pause, [&] { return abandoned_; })) return false;
    }
    pauseCond_.wait(lock, [&] { return !paused_ || abandoned_; });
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
    {
        std::lock_guard lock(dirtyMu_);
        dirtyFiles_.insert(job.OutputPath);
    }
    {
        std::unique_lock lock(completedChunksMu_);
        completedChunks_[job.key()] = true;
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
    --progress_.ActiveConnections;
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
    return RunClaim(this);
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
    if (auto err = checkPathRule(manifest, downloadPath())) return err;
    if (auto err = checkSizes(manifest)) return err;
    auto claim = claimRun();
    if (!claim) return makeError("download already in progress");
    return StartDownload(std::move(*claim), manifest, apiBaseURL, std::move(callback));
}

Status Downloader::StartDownload(RunClaim claim, const Manifest& manifest, const std::string& apiBaseURL,
                                 ProgressCallback callback, RunSummary* summary) {
    // Read once: a folder change while this run goes on applies to the next one.
    const std::string folder = downloadPath();
    if (summary) summary->folder = folder;
    if (auto err = checkPathRule(manifest, folder)) return err;
    if (auto err = checkSizes(manifest)) return err;

    {
        std::lock_guard lock(downloadMu_);
        reset();
    }
    Status result;
    try {
        result = run(manifest, folder, apiBaseURL, callback);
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
    if (summary) {
        std::shared_lock lock(progressMu_);
        summary->firstFailure = firstFailure_;
    }
    claim.release();
    return result;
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
    std::int64_t total = 0;
    for (const auto& file : manifest.Files) total += file.Size;  // checkSizes: no overflow
    {
        std::unique_lock lock(progressMu_);
        progress_.TotalBytes = total;
    }

    resumeFile_ = pathtext::joinInside(downloadFolder, resumeFileName(manifest));
    loadProgress();

    const std::string folder = pathtext::clean(downloadFolder, '/');
    if (auto err = platform::createFolders(folder)) {
        return makeError("failed to create download directory: " + err->message);
    }
    removeStaleTemporaries(folder, resumeFileName(manifest));

    std::vector<ChunkJob> plan = tolvane::generateChunkJobs(manifest, apiBaseURL, downloadFolder);
    std::vector<ChunkJob> pending;
    pending.reserve(plan.size());
    std::int64_t skipped = 0;
    {
        std::map<std::string, std::int64_t> credited;
        std::shared_lock tableLock(completedChunksMu_);
        for (auto& job : plan) {
            const auto it = completedChunks_.find(job.key());
            if (it != completedChunks_.end() && it->second) {
                skipped += job.Chunk.Len;
                credited[job.File->Path] += job.Chunk.Len;
            } else {
                pending.push_back(std::move(job));
            }
        }
        std::unique_lock lock(progressMu_);
        progress_.BytesDownloaded += skipped;
        creditedPerFile_ = std::move(credited);
    }
    const size_t planned = plan.size();
    const size_t done = planned - pending.size();
    log::printf("Download started: %s %s into %s, %zu files, %lld bytes, %zu of %zu chunks already done",
                manifest.ProductId.c_str(), manifest.Version.c_str(), folder.c_str(), manifest.Files.size(),
                static_cast<long long>(total), done, planned);
    const auto startedAt = std::chrono::steady_clock::now();
    const auto logEnd = [&](int failed) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        const std::int64_t fetched = GetProgress().BytesDownloaded - skipped;
        const std::string average = seconds > 0 ? byteText(static_cast<double>(fetched) / seconds) + "/s" : "-";
        if (failed == 0) {
            log::printf("Download complete: %s %s, %lld bytes fetched in %.1f s (%s average)",
                        manifest.ProductId.c_str(), manifest.Version.c_str(), static_cast<long long>(fetched),
                        seconds, average.c_str());
        } else {
            log::printf("Download failed: %s %s, %d of %zu chunks failed, %lld bytes fetched in %.1f s (%s average)",
                        manifest.ProductId.c_str(), manifest.Version.c_str(), failed, planned,
                        static_cast<long long>(fetched), seconds, average.c_str());
        }
    };
    plan.clear();
    plan.shrink_to_fit();

    const auto report = [&] {
        try {
            if (callback) callback(GetProgress());
        } catch (const std::exception&) {
            // A snapshot the caller could not take in is followed by the next one.
        }
    };

    if (pending.empty()) {
        {
            std::unique_lock lock(progressMu_);
            progress_.Percent = 100;
            progress_.IsComplete = true;
        }
        report();
        logEnd(0);
        return std::nullopt;
    }

    auto saver = std::make_shared<ResumeSaver>(options_.saveWindow, [this] { saveProgress(); });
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

    const auto queue = jobQueue_;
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
    std::string feederError;
    threads.emplace_back([&pending, &feederError, queue] {
        try {
            for (auto& job : pending) {
                if (!queue->push(std::move(job))) break;
            }
        } catch (const std::exception& e) {
            feederError = e.what();
        }
        queue->close();
    });
    for (int i = 0; i < maxConnections_; ++i) {
        threads.emplace_back([this, queue, &saver] { worker(queue, *saver); });
    }
    restartSpeed();  // preparation is not transfer time
    Ticker ticker(options_.reportInterval, [&] {
        updateRates();
        report();
    });

    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    threads[0].join();
    joinAll.finished = true;
    // Jobs that never reached the queue were not attempted: the run cannot claim them.
    if (!feederError.empty()) throw std::runtime_error(feederError);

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
    logEnd(failed);
    saverGuard.finished = true;
    if (failed == 0) {
        // Nothing left to resume: a save still due would only recreate the file.
        saver->finish(false);
        (void)platform::removeFile(resumeFile_);
    } else {
        // Kept for the rerun, with every chunk of this run recorded now.
        saver->finish(true);
    }
    ticker.stop();
    // The workers' chunk bodies are freed by now; an idle program should not keep them.
    platform::releaseFreeMemory();
    if (failed > 0) {
        return makeError(format("download incomplete: %d of %zu chunks failed", failed, planned));
    }
    return std::nullopt;
}

}  // namespace tolvane
