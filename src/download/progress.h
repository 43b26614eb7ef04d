#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// The engine's live account of a run. Copies go to GET /progress and to the progress callback.
struct Progress {
    double Percent = 0;
    std::int64_t BytesDownloaded = 0;
    std::int64_t TotalBytes = 0;
    std::string CurrentFile;
    double FileProgress = 0;  // percent of CurrentFile's bytes credited so far
    double Speed = 0;         // bytes per second over the last few seconds; 0 while paused
    std::int64_t ETA = 0;     // whole seconds left at that speed; 0 when unknown and at the end
    // Workers with a transfer in hand (0 to 4): one chunk, or a stream of small chunks whose
    // requests are in flight together, possibly over several connections of that worker.
    std::int64_t ActiveConnections = 0;
    bool IsComplete = false;
    std::string Error;  // empty: left out of the JSON form
    bool IsPaused = false;
    // The run described; empty before the first run. Last in the JSON form, after the
    // members pages already read, so a page can tell its own run from another page's.
    std::string ProductId;
    std::string Version;
};

// The JSON object of a progress record, members in field order, no trailing line feed.
std::string encodeJson(const Progress& progress);

}  // namespace tolvane
