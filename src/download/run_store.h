#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "download/manifest.h"
#include "platform/file_io.h"

namespace tolvane {

// What it takes to carry on with a download after the program ended: the request's manifest
// and API base URL, the folder it writes into, whether it was paused, and when it was asked
// for (the store's links do not live for ever). Never the request's token.
struct PersistedRun {
    Manifest manifest;
    std::string folder;
    std::string apiBaseURL;
    bool paused = false;
    std::int64_t startedAt = 0;  // seconds since the epoch
    // Asked for by a page on another machine: chunks only from public addresses.
    bool publicAddressesOnly = false;
};

// How long a store's chunk links are taken to stay valid: a run asked for longer ago than this
// is not taken up again after a restart.
inline constexpr std::chrono::seconds kRunLinksLifetime{7 * 24 * 3600};

// {"apiBaseURL":..,"folder":..,"paused":..,"startedAt":..,"publicAddressesOnly":..,"manifest":{..}}
// with the manifest in
// the members a download request uses.
std::string encodeJson(const PersistedRun& run);
// The text must be of that shape; anything else is an error.
Status decodePersistedRun(std::string_view text, PersistedRun& out);

// The one file that records the download in progress, in the user's application data. A run
// is recorded when it starts and again at every pause and resume; the record is removed when
// the run ends or is cancelled, so what is left after the program ended is a run to continue.
// Written like the resume state (atomically, flushed) and readable by the user alone.
//
// Any thread. mu_ is held across the file's writes, so the file follows the changes in order.
class RunStore {
public:
    // An empty path keeps nothing (every operation does nothing).
    explicit RunStore(std::string path);
    RunStore(const RunStore&) = delete;
    RunStore& operator=(const RunStore&) = delete;

    const std::string& path() const { return path_; }

    // The run an earlier process left unfinished. A record that cannot be read is removed.
    std::optional<PersistedRun> load();

    // `run` is the current run from now on, and its record is written. The ticket names this
    // run to end(); a failure to write is only logged (the run goes on, it just would not
    // continue after a restart).
    std::uint64_t begin(std::shared_ptr<const PersistedRun> run);
    // begin() in two steps, so the record of a large manifest can be written beside the run's
    // start: `open` makes `run` the current run at once (a pause or resume rewrites its record
    // from then on), `record` writes its record unless the run has ended or another began since.
    std::uint64_t open(std::shared_ptr<const PersistedRun> run);
    void record(std::uint64_t ticket);
    // The current run's pause state; its record is rewritten when it changes.
    void setPaused(bool paused);
    // The run of `ticket` has ended: its record is removed, unless another run began since.
    // Returned: the removed record, held open (see platform::holdBlocks), for the caller to
    // close once nobody waits for it.
    platform::File end(std::uint64_t ticket);
    // The current run is cancelled: its record is removed now, before it has ended.
    void drop();

private:
    // The removed file is held as end() returns it.
    platform::File removeLocked();

    const std::string path_;
    std::mutex mu_;
    std::shared_ptr<const PersistedRun> run_;  // the current run, or null
    bool paused_ = false;
    std::uint64_t ticket_ = 0;
};

}  // namespace tolvane
