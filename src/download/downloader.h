#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "download/manifest.h"
#include "download/progress.h"

namespace tolvane {

// Receives progress snapshots during a run: from the reporting task every 500 ms and once
// from the run's own task at its end, possibly from both at once. Called with no engine
// lock held.
using ProgressCallback = std::function<void(const Progress&)>;

// The download engine: plans a manifest into chunk jobs, runs them with four workers,
// keeps the resume-state file, and offers pause/resume and progress snapshots.
// One run at a time. All public operations are safe to call from any thread.
class Downloader {
public:
    explicit Downloader(std::string downloadPath);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Runs a whole download in the calling thread and returns when it is over. Returns an
    // error when the run is refused or cannot begin, or when jobs failed (see the .cpp).
    Status StartDownload(const Manifest& manifest, const std::string& apiBaseURL, ProgressCallback callback);

    void Pause();
    void Resume();
    Progress GetProgress() const;

    const std::string& downloadPath() const;

    // (the engine issue completes this class: generateChunkJobs, worker, reset,
    // downloadChunk, saveProgress, loadProgress, and the injected seams)
};

}  // namespace tolvane
