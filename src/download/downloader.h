#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "download/chunk_fetcher.h"
#include "download/chunk_plan.h"
#include "download/job_queue.h"
#include "download/manifest.h"
#include "download/progress.h"
#include "download/resume_state.h"

namespace tolvane {

class ResumeSaver;

// Receives progress snapshots during a run: from the reporting task every 500 ms and once
// from the run's own task at its end, possibly from both at once. Called with no engine
// lock held.
using ProgressCallback = std::function<void(const Progress&)>;

// Seams and timings of an engine; the defaults are the production values.
struct DownloaderOptions {
    // Null: libcurl with a 30 s limit per request.
    std::shared_ptr<ChunkFetcher> fetcher;
    std::chrono::milliseconds reportInterval{500};
    // Saves falling due within this time of the previous one merge into one trailing save.
    std::chrono::milliseconds saveWindow{250};
    // Seconds since the epoch, written as the resume file's timestamp. Null: the wall clock.
    std::function<std::int64_t()> now;
    // Called (under the process-wide save lock) with every state that was written.
    std::function<void(const DownloadState&)> onSaved;
};

// The download engine: plans a manifest into chunk jobs, runs them with four workers,
// keeps the resume-state file, and offers pause/resume and progress snapshots.
// One run at a time. All public operations are safe to call from any thread. The owner
// keeps the engine alive until a running StartDownload has returned; a paused run waits at
// the gate until Resume, so a run must be resumed before its owner can wait for it.
//
// Resume-state saves: a save falls due after each completed chunk; the first is made at
// once, later ones falling due within saveWindow are merged into one trailing save, and a
// Pause or the end of a run that keeps its file saves at once. Each save first flushes the
// data files written since the previous one, then replaces the file atomically.
//
// Lock order: downloadMu_ before any other; saveMutex() before completedChunksMu_;
// completedChunksMu_ before progressMu_; pauseMu_ before progressMu_ (IsPaused follows the
// gate). saverMu_ and dirtyMu_ are leaves.
class Downloader {
public:
    explicit Downloader(std::string downloadPath);
    Downloader(std::string downloadPath, DownloaderOptions options);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Runs a whole download in the calling thread and returns when it is over. Returns an
    // error when the run is refused or cannot begin (path rule, impossible sizes, a run
    // in progress, the folder cannot be made), and "download incomplete: %d of %d chunks
    // failed" when jobs failed; the resume-state file is then kept so a rerun fetches only
    // what is missing.
    Status StartDownload(const Manifest& manifest, const std::string& apiBaseURL, ProgressCallback callback);

    // The engine reserved for one run before that run starts, so a caller can refuse a
    // second download at once instead of learning it from StartDownload later. Move-only;
    // destroying a claim that no run took frees the engine again.
    class RunClaim {
    public:
        RunClaim(RunClaim&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}
        RunClaim& operator=(RunClaim&&) = delete;
        ~RunClaim() { release(); }

    private:
        friend class Downloader;
        explicit RunClaim(Downloader* engine) : engine_(engine) {}
        void release();
        Downloader* engine_;
    };
    // Empty while a run is in progress or already claimed.
    std::optional<RunClaim> claimRun();
    // StartDownload on an engine reserved by `claim`; the engine is free again when it returns.
    Status StartDownload(RunClaim claim, const Manifest& manifest, const std::string& apiBaseURL,
                         ProgressCallback callback);

    // Closes the pause gate: workers finish the chunk in hand and then wait.
    void Pause();
    void Resume();
    Progress GetProgress() const;

    // The folder of the next run; a run keeps the folder it started with.
    std::string downloadPath() const;
    void setDownloadPath(std::string path);
    // True from the moment a run is claimed until it has ended.
    bool isDownloading() const;

    // The chunk plan for this engine's download folder (no I/O, cannot fail).
    std::vector<ChunkJob> generateChunkJobs(const Manifest& manifest, const std::string& apiBaseURL) const;

private:
    void reset();
    // Everything of a run after it was claimed, in the folder it started with; throws only
    // on a fault (no memory, no thread).
    Status run(const Manifest& manifest, const std::string& downloadFolder, const std::string& apiBaseURL,
               const ProgressCallback& callback);
    void worker(const std::shared_ptr<JobQueue<ChunkJob>>& queue, ResumeSaver& saver);
    void recordCompleted(const ChunkJob& job);
    // The gate and progress_.IsPaused, changed together.
    void setPaused(bool on);
    // Lets the run's workers leave the pause gate, dropping the job in hand.
    void abandonRun();
    void saveProgress();
    void saveProgressOnce();
    void loadProgress();
    // Removes the temporary files of this product that another process left (a crash).
    static void removeStaleTemporaries(const std::string& folder, const std::string& resumeName);

    std::string downloadPath_;  // under downloadMu_
    Progress progress_;
    mutable std::shared_mutex progressMu_;
    std::shared_ptr<ChunkFetcher> client_;
    const int maxConnections_ = 4;
    std::shared_ptr<JobQueue<ChunkJob>> jobQueue_;
    CompletedTable completedChunks_;
    mutable std::shared_mutex completedChunksMu_;
    std::string progressFile_;  // set during run preparation, before any task of the run starts
    bool isDownloading_ = false;
    mutable std::mutex downloadMu_;
    bool paused_ = false;
    bool abandoned_ = false;  // the run is ending early: workers leave the gate
    std::mutex pauseMu_;
    std::condition_variable pauseCond_;

    // The current run's save scheduler, for Pause/Resume.
    std::shared_ptr<ResumeSaver> saver_;
    std::mutex saverMu_;
    // Files written since the last save: flushed to disk before a save records their chunks.
    std::set<std::string> dirtyFiles_;
    std::mutex dirtyMu_;
    std::atomic<int> failedJobs_{0};

    const DownloaderOptions options_;
};

// The numbers a manifest must have before a run: no negative size, offset or length, and no
// sum that leaves 64 bits (a chunk's end, the total of the sizes, the total credited by the
// jobs). Chunks may reach past the declared size and overlap: a write extends the file.
Status checkSizes(const Manifest& manifest);

}  // namespace tolvane
