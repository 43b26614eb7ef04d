#include "download/downloader.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/strings.h"
#include "download/chunk_transfer.h"
#include "download/resume_saver.h"
#include "platform/file_io.h"
#include "platform/memory.h"

namespace tolvane {

namespace {

constexpr size_t kQueueCapacity = 1000;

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

Status checkChunkLayout(const Manifest& manifest) {
    for (const auto& file : manifest.Files) {
        const std::string name = quote(file.Path);
        if (file.Size < 0) {
            return makeError(format("invalid file %s: negative size %lld", name.c_str(), (long long)file.Size));
        }
        std::vector<std::pair<std::int64_t, size_t>> starts;  // (offset, index)
        starts.reserve(file.Chunks.size());
        for (size_t j = 0; j < file.Chunks.size(); ++j) {
            const auto& c = file.Chunks[j];
            if (c.Off < 0 || c.Len < 0) {
                return makeError(format("invalid chunk %zu of file %s: negative offset or length (off %lld, len %lld)",
                                        j, name.c_str(), (long long)c.Off, (long long)c.Len));
            }
            if (c.Len > INT64_MAX - c.Off) {
                return makeError(format("invalid chunk %zu of file %s: range overflows", j, name.c_str()));
            }
            if (file.Size > 0 && c.Off + c.Len > file.Size) {
                return makeError(format("invalid chunk %zu of file %s: ends at %lld, beyond the file size %lld", j,
                                        name.c_str(), (long long)(c.Off + c.Len), (long long)file.Size));
            }
            starts.emplace_back(c.Off, j);
        }
        std::sort(starts.begin(), starts.end());
        for (size_t k = 1; k < starts.size(); ++k) {
            const auto& prev = file.Chunks[starts[k - 1].second];
            if (prev.Off + prev.Len > starts[k].first) {
                return makeError(format("invalid chunk %zu of file %s: overlaps chunk %zu", starts[k].second,
                                        name.c_str(), starts[k - 1].second));
            }
        }
    }
    return std::nullopt;
}

Downloader::Downloader(std::string downloadPath) : Downloader(std::move(downloadPath), DownloaderOptions{}) {}

Downloader::Downloader(std::string downloadPath, DownloaderOptions options)
    : downloadPath_(std::move(downloadPath)),
      jobQueue_(std::make_shared<JobQueue<ChunkJob>>(kQueueCapacity)),
      options_(std::move(options)) {
    client_ = options_.fetcher ? options_.fetcher : makeHttpFetcher();
    // Each worker reuses one body buffer per run; this makes the buffers leave with the run.
    platform::mapLargeBuffersSeparately();
}

Downloader::~Downloader() = default;

std::vector<ChunkJob> Downloader::generateChunkJobs(const Manifest& manifest, const std::string& apiBaseURL) const {
    return tolvane::generateChunkJobs(manifest, apiBaseURL, downloadPath_);
}

Progress Downloader::GetProgress() const {
    std::shared_lock lock(progressMu_);
    return progress_;
}

void Downloader::Pause() {
    {
        std::lock_guard lock(pauseMu_);
        paused_ = true;
    }
    {
        std::unique_lock lock(progressMu_);
        progress_.IsPaused = true;
    }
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
    {
        std::lock_guard lock(pauseMu_);
        paused_ = false;
    }
    pauseCond_.notify_all();
    {
        std::unique_lock lock(progressMu_);
        progress_.IsPaused = false;
    }
    std::shared_ptr<ResumeSaver> saver;
    {
        std::lock_guard lock(saverMu_);
        saver = saver_;
    }
    if (saver) saver->setImmediate(false);
}

void Downloader::reset() {
    {
        std::unique_lock lock(progressMu_);
        progress_ = Progress{};
    }
    {
        std::lock_guard lock(pauseMu_);
        paused_ = false;
    }
    {
        std::unique_lock lock(completedChunksMu_);
        completedChunks_.clear();
    }
    // Every run gets its own queue: workers of a run only ever see that run's jobs.
    jobQueue_ = std::make_shared<JobQueue<ChunkJob>>(kQueueCapacity);
    {
        std::lock_guard lock(dirtyMu_);
        dirtyFiles_.clear();
    }
    failedJobs_ = 0;
}

void Downloader::loadProgress() {
    std::string text;
    // Missing or unreadable: nothing to resume.
    if (platform::readWholeFile(progressFile_, text)) return;
    DownloadState state;
    // Cut short or not of the expected shape: ignored, the first save replaces it.
    if (decodeDownloadState(text, state)) return;
    std::unique_lock lock(completedChunksMu_);
    completedChunks_ = std::move(state.CompletedChunks);
}

void Downloader::saveProgress() {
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
    if (auto err = writeFileAtomic(progressFile_, text)) {
        std::printf("failed to write progress file: %s\n", err->message.c_str());
        std::fflush(stdout);
        return;
    }
    if (options_.onSaved) options_.onSaved(state);
}

void Downloader::worker(const std::shared_ptr<JobQueue<ChunkJob>>& queue, ResumeSaver& saver) {
    std::unique_ptr<ChunkSession> session = client_->newSession();
    while (auto job = queue->pop()) {
        {
            std::unique_lock lock(pauseMu_);
            pauseCond_.wait(lock, [&] { return !paused_; });
        }
        {
            std::unique_lock lock(progressMu_);
            progress_.CurrentFile = job->File->Path;
            ++progress_.ActiveConnections;
        }
        if (auto err = downloadChunk(*job, *session)) {
            ++failedJobs_;
            std::unique_lock lock(progressMu_);
            progress_.Error = format("Failed to download %s: %s", job->File->Path.c_str(), err->message.c_str());
            --progress_.ActiveConnections;
            continue;
        }
        {
            std::lock_guard lock(dirtyMu_);
            dirtyFiles_.insert(job->OutputPath);
        }
        {
            std::unique_lock lock(completedChunksMu_);
            completedChunks_[job->key()] = true;
        }
        {
            std::unique_lock lock(progressMu_);
            progress_.BytesDownloaded += job->Chunk.Len;
            // With nothing to divide by there is no finite share: keep the last one.
            if (progress_.TotalBytes > 0) {
                progress_.Percent =
                    static_cast<double>(progress_.BytesDownloaded) / static_cast<double>(progress_.TotalBytes) * 100;
            }
            --progress_.ActiveConnections;
        }
        saver.markDue();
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
    if (auto err = checkPathRule(manifest, downloadPath_)) return err;
    if (auto err = checkChunkLayout(manifest)) return err;
    auto claim = claimRun();
    if (!claim) return makeError("download already in progress");
    return StartDownload(std::move(*claim), manifest, apiBaseURL, std::move(callback));
}

Status Downloader::StartDownload(RunClaim claim, const Manifest& manifest, const std::string& apiBaseURL,
                                 ProgressCallback callback) {
    if (auto err = checkPathRule(manifest, downloadPath_)) return err;
    if (auto err = checkChunkLayout(manifest)) return err;

    {
        std::lock_guard lock(downloadMu_);
        reset();
    }
    const auto endRun = [&claim] { claim.release(); };

    std::int64_t total = 0;
    for (const auto& file : manifest.Files) total += file.Size;
    {
        std::unique_lock lock(progressMu_);
        progress_ = Progress{};
        progress_.TotalBytes = total;
    }

    progressFile_ = joinInside(downloadPath_, resumeFileName(manifest));
    loadProgress();

    if (auto err = platform::createFolders(cleanPath(downloadPath_, false))) {
        endRun();
        return makeError("failed to create download directory: " + err->message);
    }

    std::vector<ChunkJob> plan = generateChunkJobs(manifest, apiBaseURL);
    std::vector<ChunkJob> pending;
    pending.reserve(plan.size());
    {
        std::int64_t skipped = 0;
        std::shared_lock tableLock(completedChunksMu_);
        for (auto& job : plan) {
            const auto it = completedChunks_.find(job.key());
            if (it != completedChunks_.end() && it->second) {
                skipped += job.Chunk.Len;
            } else {
                pending.push_back(std::move(job));
            }
        }
        std::unique_lock lock(progressMu_);
        progress_.BytesDownloaded += skipped;
    }
    const size_t planned = plan.size();
    plan.clear();
    plan.shrink_to_fit();

    const auto report = [&] {
        if (callback) callback(GetProgress());
    };

    if (pending.empty()) {
        {
            std::unique_lock lock(progressMu_);
            progress_.Percent = 100;
            progress_.IsComplete = true;
        }
        report();
        endRun();
        return std::nullopt;
    }

    auto saver = std::make_shared<ResumeSaver>(options_.saveWindow, [this] { saveProgress(); });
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
    std::thread feeder([&pending, queue] {
        for (auto& job : pending) {
            if (!queue->push(std::move(job))) break;
        }
        queue->close();
    });
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(maxConnections_));
    for (int i = 0; i < maxConnections_; ++i) {
        workers.emplace_back([this, queue, &saver] { worker(queue, *saver); });
    }
    Ticker ticker(options_.reportInterval, report);

    for (auto& w : workers) w.join();
    feeder.join();

    const int failed = failedJobs_.load();
    {
        std::unique_lock lock(progressMu_);
        progress_.IsComplete = true;
        if (failed == 0) {
            progress_.Percent = 100;
        } else if (progress_.TotalBytes > 0) {
            progress_.Percent = static_cast<double>(progress_.BytesDownloaded) /
                                static_cast<double>(progress_.TotalBytes) * 100;
        }
    }
    report();
    if (failed == 0) {
        // Nothing left to resume: a save still due would only recreate the file.
        saver->finish(false);
        (void)platform::removeFile(progressFile_);
    } else {
        // Kept for the rerun, with every chunk of this run recorded now.
        saver->finish(true);
    }
    ticker.stop();
    {
        std::lock_guard lock(saverMu_);
        saver_.reset();
    }
    endRun();
    // The workers' chunk bodies are freed by now; an idle program should not keep them.
    platform::releaseFreeMemory();
    if (failed > 0) {
        return makeError(format("download incomplete: %d of %zu chunks failed", failed, planned));
    }
    return std::nullopt;
}

}  // namespace tolvane
