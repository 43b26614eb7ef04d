#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/steady_clock.h"
#include "download/chunk_fetcher.h"
#include "download/chunk_plan.h"
#include "download/chunk_transfer.h"
#include "download/completed_chunks.h"
#include "download/manifest.h"
#include "download/progress.h"
#include "download/rate_limiter.h"
#include "download/resume_state.h"
#include "download/speed_meter.h"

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
    // Called once a save's new record is written and flushed beside the old one, before the
    // save takes the lock to put it in place.
    std::function<void()> onStaged;
    // Flushes the data files a save is about to record, as syncFiles does (`stop` set: the
    // record is no longer wanted). Null: syncFiles.
    std::function<Status(const std::vector<std::string>& paths, const std::atomic<bool>& stop)> flushFiles;
    // The first pause before a failed chunk is tried again; each further one doubles it.
    std::chrono::milliseconds retryBase{500};
    // The longest wait a service's Retry-After is granted.
    std::chrono::milliseconds retryAfterLimit{std::chrono::seconds(30)};
    // What speeds, the merging of saves and the run's duration are measured by.
    SteadyClock clock = realSteadyClock();
    // Speed is averaged over this much of the recent past.
    std::chrono::milliseconds speedWindow{std::chrono::seconds(3)};
    // Told how many of the run's workers wait at the closed pause gate whenever that number
    // changes, under the gate's lock (it must not call the engine): how a test knows that
    // nothing moves while paused without waiting to see.
    std::function<void(int held)> onHeld;
    // The process's speed limit, shared by every worker of every engine. Null: none.
    std::shared_ptr<RateLimiter> limiter;
};

// The error of a run stopped by Cancel.
inline constexpr const char* kDownloadCancelled = "download cancelled";
// The error of a run whose chunk links are no longer honoured (see RunOptions::linksExpireAt).
inline constexpr const char* kLinksExpired = "the store's links have expired; open the store page to continue";

// How one run is to go, beyond its manifest.
struct RunOptions {
    // The download folder; empty: the engine's current one.
    std::string folder;
    // The run begins at the closed pause gate, as if Pause had come first.
    bool startPaused = false;
    // For a run whose links were handed out some time ago (one taken up again after a
    // restart): from this time on (seconds since the epoch) it ends at once with
    // kLinksExpired, and so it does when the chunk service answers 401, 403, 404 or 410.
    std::optional<std::int64_t> linksExpireAt;
    // Where the run's chunk connections may go.
    SessionLimits limits;
    // Called before the run counts a chunk as done and before each resume-state save, from the
    // thread doing so: returns once what must be on disk before a chunk is done is there (the
    // record of the run itself, written beside the run's start). Empty: nothing to wait for.
    std::function<void()> awaitRecord;
};

// How a run ended, beyond StartDownload's result, for whoever tells the user.
struct RunSummary {
    std::string folder;        // where the run wrote
    std::string firstFailure;  // the first chunk that failed for good, as progress.Error words it
    std::int64_t received = 0;  // body bytes the run's transfers received, failed attempts included
};

// Whether a chunk whose attempt failed as `report` says is tried again, and after what
// pause: transient failures up to 3 more times (base, 2x, 4x, or the service's Retry-After
// up to `limit`), a digest mismatch once more, anything else never. `retries` and
// `digestRetries` count the retries already made for the chunk.
std::optional<std::chrono::milliseconds> retryDelay(const TransferReport& report, int retries, int digestRetries,
                                                    std::chrono::milliseconds base, std::chrono::milliseconds limit);

// The download engine: plans a manifest into chunk jobs, runs them with four workers,
// keeps the resume-state file, and offers pause/resume and progress snapshots.
// One run at a time. All public operations are safe to call from any thread. The owner
// keeps the engine alive until a running StartDownload has returned; a paused run waits at
// the gate until Resume, so a run must be resumed before its owner can wait for it.
//
// Resume-state saves: a save falls due after each completed chunk; the first is made at
// once, later ones falling due within saveWindow are merged into one trailing save, and a
// Pause or the end of a run that keeps its file saves at once. Each save first flushes the
// data files written since the previous one, then replaces the file atomically. A run that
// completes removes the file and does not wait for a flush still under way (the next run
// does, before it starts).
//
// Lock order: downloadMu_ before any other; saveMutex() before completedChunksMu_;
// completedChunksMu_ before progressMu_; pauseMu_ before progressMu_ (IsPaused follows the
// gate). saverMu_, dirtyMu_ and meterMu_ are leaves.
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
    // `summary`, when given, is filled before it returns.
    Status StartDownload(RunClaim claim, const Manifest& manifest, const std::string& apiBaseURL,
                         ProgressCallback callback, RunSummary* summary = nullptr, RunOptions options = {});

    // Shows the run `claim` reserved on GetProgress at once: a fresh record under its name,
    // before the run's own thread has begun.
    void announceRun(const RunClaim& claim, const Manifest& manifest);

    // Closes the pause gate: workers finish the transfers in flight (several small chunks, or
    // one) and then wait.
    void Pause();
    void Resume();
    // Ends the claimed or running run, paused or not: workers leave, transfers in progress
    // are given up, the resume-state file is kept, and the run ends with the error
    // kDownloadCancelled. Returns without waiting; nothing happens when no run is claimed.
    void Cancel();
    Progress GetProgress() const;

    // The folder of the next run; a run keeps the folder it started with.
    std::string downloadPath() const;
    void setDownloadPath(std::string path);
    // A download request is on its way: what its first transfers need is readied meanwhile.
    void prepareTransfers() { client_->prepare(); }
    // True from the moment a run is claimed until it has ended.
    bool isDownloading() const;

    // The chunk plan for this engine's download folder (no I/O, cannot fail).
    std::vector<ChunkJob> generateChunkJobs(const Manifest& manifest, const std::string& apiBaseURL) const;

private:
    // A fresh account for a run of `manifest`, its gate closed when `startPaused`.
    void reset(const Manifest& manifest, bool startPaused);
    void joinRetiredSaver();
    // What a run has to do, worked out before any worker starts.
    struct RunPlan {
        std::string folder;             // the download folder, cleaned
        std::unique_ptr<ChunkPlan> jobs;        // of the run's manifest
        std::vector<ChunkPlan::Ref> pending;  // the jobs not on record as done, in plan order
        size_t planned = 0;             // every job of the manifest
        std::int64_t skipped = 0;       // bytes of the jobs on record as done
        std::chrono::steady_clock::time_point startedAt;
    };
    // Everything of a run after it was claimed, in the folder it started with: the pending
    // jobs, the workers, the finish. Throws only on a fault (no memory, no thread).
    Status run(const Manifest& manifest, const std::string& downloadFolder, const std::string& apiBaseURL,
               const ProgressCallback& callback);
    // Reads the record, makes the folder and leaves out of the plan what is done.
    Status pendingJobs(const Manifest& manifest, const std::string& downloadFolder, const std::string& apiBaseURL,
                       RunPlan& plan);
    // Feeds the pending jobs to the workers and reports while they run, until all are done.
    void runWorkers(RunPlan& plan, ResumeSaver& saver, const std::function<void()>& report);
    // The last snapshot, the log line, the record kept or removed, and the run's result.
    Status finish(const Manifest& manifest, const RunPlan& plan, ResumeSaver& saver,
                  const std::function<void()>& report);
    void logEnd(const Manifest& manifest, const RunPlan& plan, int failed) const;
    // The end of a stopped run: its reason as the error, one last snapshot.
    Status endStopped(const ProgressCallback& callback);
    // `session` is the worker's, kept where the run frees it once its threads are gone.
    void worker(const std::shared_ptr<BoundedQueue<ChunkJob>>& queue, ResumeSaver& saver,
                std::unique_ptr<ChunkSession>& session);
    // A report whose received bytes count towards the speed and the speed limit.
    TransferReport freshReport();
    // An attempt that failed, with what it learnt.
    struct FailedAttempt {
        Status err;
        TransferReport report;
    };
    // One job through to its end: attempts with their retries, then recorded or counted as
    // failed. With `failed`, that is the job's first attempt. False when the worker must leave.
    bool runJob(const ChunkJob& job, ChunkSession* session, const std::string& noSession, ResumeSaver& saver,
                std::optional<FailedAttempt> failed = std::nullopt);
    // Small jobs with their transfers in flight together, `first` and then what `more` gives
    // (a job whose length fits in the bytes left, see JobSource) while the gate is open and
    // none has failed; each is recorded as soon as it is written, and the failed ones then go
    // on alone through runJob. False when the worker must leave.
    bool runStream(ChunkJob first, ChunkSession& session, ResumeSaver& saver,
                   const std::function<std::optional<ChunkJob>(std::int64_t room)>& more);
    // Whether the pause gate is open for new transfers right now.
    bool gateOpen();
    // One attempt at a job, counted as an active connection while it runs; on success the
    // connection stays counted until runJob has recorded it.
    Status attempt(const ChunkJob& job, ChunkSession* session, const std::string& noSession,
                   TransferReport& report);
    // Waits at the pause gate, or for `pause` first; false when the run is abandoned.
    bool waitToGo(std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    void recordCompleted(const ChunkJob& job);
    // Speed and ETA from the bytes received so far; called before each report.
    void updateRates();
    void restartSpeed();
    // The gate and progress_.IsPaused, changed together.
    void setPaused(bool on);
    // Lets the run's workers leave the pause gate, dropping the job in hand.
    void abandonRun();
    // Ends the current run early with `reason` (the first reason given wins).
    void stopRun(const char* reason);
    // The reason the current run was stopped, or empty.
    std::string stopReason() const;
    // Whether a failed attempt shows the run's links have expired.
    bool linksExpired(const TransferReport& report) const;
    void saveProgress();
    void saveProgressOnce();
    // The record of `manifest`'s completed chunks from its resume-state file, if any.
    void loadProgress(const Manifest& manifest);
    // Frees the run's record of completed chunks and its per-file credit.
    void dropRunTables();
    // Removes the temporary files of this product that another process left (a crash).
    static void removeStaleTemporaries(const std::string& folder, const std::string& resumeName);

    std::string downloadPath_;  // under downloadMu_
    Progress progress_;
    mutable std::shared_mutex progressMu_;
    std::shared_ptr<ChunkFetcher> client_;
    const int maxConnections_ = 4;
    std::shared_ptr<BoundedQueue<ChunkJob>> jobQueue_;
    CompletedChunks completedChunks_;
    mutable std::shared_mutex completedChunksMu_;
    std::string resumeFile_;  // set during run preparation, before any task of the run starts
    SessionLimits sessionLimits_;  // likewise
    std::function<void()> awaitRecord_;  // likewise
    bool isDownloading_ = false;
    std::string stopReason_;  // under downloadMu_; set by stopRun, cleared by a claim
    mutable std::mutex downloadMu_;
    // Set with stopReason_: transfers in progress give up, failures no longer count.
    std::atomic<bool> stopping_{false};
    // Of the current run, written before its workers start.
    bool linksMayExpire_ = false;
    bool paused_ = false;
    bool abandoned_ = false;  // the run is ending early: workers leave the gate
    int held_ = 0;            // workers waiting at the closed gate
    std::mutex pauseMu_;
    std::condition_variable pauseCond_;

    // The current run's save scheduler, for Pause/Resume.
    std::shared_ptr<ResumeSaver> saver_;
    std::mutex saverMu_;
    // Files written since the last save: flushed to disk before a save records their chunks.
    std::set<std::string> dirtyFiles_;
    std::mutex dirtyMu_;
    // Set, under saveMutex(), once a run has fetched everything and its record is gone: a save
    // still under way stops as soon as it can and touches nothing more.
    std::atomic<bool> savesAbandoned_{false};
    std::atomic<int> failedJobs_{0};

    // Body bytes received by the run's transfers, failed attempts included: what the speed
    // is measured from.
    std::atomic<std::int64_t> received_{0};
    SpeedMeter meter_;  // under meterMu_, a leaf
    std::mutex meterMu_;
    // Under progressMu_: bytes credited per file (manifest path, with its size), for
    // FileProgress, and the first chunk failure of the run.
    std::map<std::string, std::int64_t> creditedPerFile_;
    std::string firstFailure_;

    const DownloaderOptions options_;
    // The saver of the last completed run, whose flush may still be under way: joined before
    // the next run starts, and first of all when the engine goes (so declared last).
    std::shared_ptr<ResumeSaver> retiredSaver_;  // under saverMu_
    // The removed record of the last completed run, whose blocks a thread of its own frees
    // (see platform::holdBlocks): joined with the saver.
    std::future<void> retiredBlocks_;  // under saverMu_
};

}  // namespace tolvane
