#include "download/run_store.h"

#include <charconv>

#include <boost/json/value.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/path_text.h"
#include "download/resume_state.h"
#include "platform/file_io.h"
#include "platform/os_paths.h"

namespace tolvane {

namespace {

// A manifest's text appended to `out`, written in place: a plan of 100,000 chunks is some
// 20 MB, and a string per level (chunks, files, the record) copied it four times over while
// the run's first requests wanted the CPU.
void appendManifest(std::string& out, const Manifest& m) {
    out += json::ObjectEncoder()
               .field("productId", m.ProductId)
               .field("version", m.Version)
               .field("vendorId", m.VendorId)
               .field("productHash", m.ProductHash)
               .openLast("files");
    out += '[';
    for (std::size_t f = 0; f < m.Files.size(); ++f) {
        const auto& file = m.Files[f];
        if (f > 0) out += ',';
        out += json::ObjectEncoder()
                   .field("path", file.Path)
                   .field("size", file.Size)
                   .field("sha256", file.Sha256)
                   .openLast("chunks");
        out += '[';
        // Written straight into `out`, as ObjectEncoder would write it: an encoder per chunk
        // was a string built and copied per chunk, at the run's start.
        char digits[24];
        const auto number = [&](std::int64_t value) {
            const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
            out.append(digits, end);
        };
        for (std::size_t c = 0; c < file.Chunks.size(); ++c) {
            const auto chunk = file.Chunks[c];
            out += c > 0 ? ",{\"off\":" : "{\"off\":";
            number(chunk.Off);
            out += ",\"len\":";
            number(chunk.Len);
            out += ",\"sha256\":";
            json::appendString(out, chunk.Sha256);
            out += ",\"url\":";
            json::appendString(out, chunk.Url);
            out += '}';
        }
        out += "]}";
    }
    out += "]}";
}

// Room for a manifest's text, so that it is written without growing: the names and digits of
// a chunk take under 80 bytes beside its two strings.
std::size_t manifestRoom(const Manifest& m) {
    std::size_t room = 256;
    for (const auto& file : m.Files) {
        room += 128 + file.Path.size() + file.Sha256.size();
        for (const auto& chunk : file.Chunks) room += 80 + chunk.Sha256.size() + chunk.Url.size();
    }
    return room;
}

std::string encodeRecord(const PersistedRun& run, bool paused) {
    std::string out = json::ObjectEncoder()
                          .field("apiBaseURL", run.apiBaseURL)
                          .field("folder", run.folder)
                          .field("paused", paused)
                          .field("startedAt", run.startedAt)
                          .field("publicAddressesOnly", run.publicAddressesOnly)
                          .openLast("manifest");
    out.reserve(out.size() + manifestRoom(run.manifest) + 1);
    appendManifest(out, run.manifest);
    out += '}';
    return out;
}

}  // namespace

std::string encodeJson(const PersistedRun& run) { return encodeRecord(run, run.paused); }

Status decodePersistedRun(std::string_view text, PersistedRun& out) {
    boost::json::value v;
    if (auto err = json::parseFirst(text, v)) return err;
    if (!v.is_object()) return makeError("the download record is not an object");
    PersistedRun run;
    json::ObjectDecoder d(v, "download record");
    d.field("apiBaseURL", run.apiBaseURL)
        .field("folder", run.folder)
        .field("paused", run.paused)
        .field("startedAt", run.startedAt)
        .field("publicAddressesOnly", run.publicAddressesOnly);
    if (d.status()) return d.status();
    const auto* manifest = json::member(v.get_object(), "manifest");
    if (manifest == nullptr || !manifest->is_object()) return makeError("the download record has no manifest");
    if (auto err = decodeJson(*manifest, run.manifest, "manifest")) return err;
    if (run.folder.empty()) return makeError("the download record names no folder");
    out = std::move(run);
    return std::nullopt;
}

RunStore::RunStore(std::string path) : path_(std::move(path)) {}

std::optional<PersistedRun> RunStore::load() {
    if (path_.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    std::string text;
    if (platform::readWholeFile(path_, text)) return std::nullopt;  // none (or unreadable)
    PersistedRun run;
    if (auto err = decodePersistedRun(text, run)) {
        log::printf("Ignoring the unreadable download record %s: %s", path_.c_str(), err->message.c_str());
        removeLocked();
        return std::nullopt;
    }
    return run;
}

std::uint64_t RunStore::begin(std::shared_ptr<const PersistedRun> run) {
    const std::uint64_t ticket = open(std::move(run));
    record(ticket);
    return ticket;
}

std::uint64_t RunStore::open(std::shared_ptr<const PersistedRun> run) {
    std::lock_guard lock(mu_);
    run_ = std::move(run);
    paused_ = run_->paused;
    return ++ticket_;
}

void RunStore::record(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    if (!run_ || ticket != ticket_ || path_.empty()) return;
    // The folder of our application data may not exist yet.
    (void)platform::createFolders(pathtext::parent(path_, platform::pathSeparator()));
    if (auto err = writeFileAtomic(path_, encodeRecord(*run_, paused_), true)) {
        log::printf("failed to write the download record: %s", err->message.c_str());
    }
}

void RunStore::setPaused(bool paused) {
    std::lock_guard lock(mu_);
    if (!run_ || paused_ == paused) return;
    paused_ = paused;
    if (path_.empty()) return;
    if (auto err = writeFileAtomic(path_, encodeRecord(*run_, paused_), true)) {
        log::printf("failed to write the download record: %s", err->message.c_str());
    }
}

platform::File RunStore::end(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    if (!run_ || ticket != ticket_) return {};
    run_.reset();
    return removeLocked();
}

void RunStore::drop() {
    std::lock_guard lock(mu_);
    run_.reset();
    (void)removeLocked();
}

platform::File RunStore::removeLocked() {
    if (path_.empty()) return {};
    platform::File removed = platform::holdBlocks(path_);
    if (auto err = platform::removeFile(path_); err && platform::exists(path_)) {
        log::printf("failed to remove the download record: %s", err->message.c_str());
    }
    return removed;
}

}  // namespace tolvane
