#include "download/resume_state.h"

#include <atomic>
#include <cstdint>

#include <boost/json/monotonic_resource.hpp>

#include "common/json.h"
#include "common/path_text.h"
#include "common/strings.h"
#include "platform/file_io.h"

namespace tolvane {

std::string encodeJson(const DownloadState& state) {
    std::string table = "{";
    for (const auto& [key, done] : state.CompletedChunks) {
        if (table.size() > 1) table.push_back(',');
        json::appendString(table, key);
        table += done ? ":true" : ":false";
    }
    table.push_back('}');
    return encodeDownloadState(table, state.Timestamp);
}

std::string encodeDownloadState(std::string_view table, std::int64_t timestamp) {
    json::ObjectEncoder e;
    e.raw("completedChunks", table).field("timestamp", timestamp);
    return e.str();
}

Status visitDownloadState(std::string_view text, const std::function<void(std::string_view, bool)>& visit) {
    boost::json::value v;
    if (auto err = json::parseFirst(text, v, boost::json::make_shared_resource<boost::json::monotonic_resource>())) {
        return err;
    }
    if (!v.is_object()) return json::typeError(v, "object", "");
    // The rules of decodeDownloadState: the timestamp must decode, the table be an object (or
    // null, or missing) of booleans (or nulls, which are false).
    std::int64_t timestamp = 0;
    json::ObjectDecoder d(v, "download state");
    d.field("timestamp", timestamp);
    if (d.status()) return d.status();
    const boost::json::value* table = json::member(v.get_object(), "completedChunks");
    if (table == nullptr) return std::nullopt;
    if (!table->is_object()) return json::typeError(*table, "object", "completedChunks");
    for (const auto& kv : table->get_object()) {
        bool done = false;
        if (!kv.value().is_null()) {
            if (auto err = json::decodeJson(kv.value(), done, "completedChunks")) return err;
        }
        visit(std::string_view(kv.key()), done);
    }
    return std::nullopt;
}

Status decodeDownloadState(std::string_view text, DownloadState& out) {
    boost::json::value v;
    // One block for the whole tree, freed at once: a table of 100,000 chunks is 100,000 members.
    if (auto err = json::parseFirst(text, v, boost::json::make_shared_resource<boost::json::monotonic_resource>())) {
        return err;
    }
    if (!v.is_object()) return json::typeError(v, "object", "");
    DownloadState state;
    json::ObjectDecoder d(v, "download state");
    d.field("completedChunks", state.CompletedChunks).field("timestamp", state.Timestamp);
    if (d.status()) return d.status();
    out = std::move(state);
    return std::nullopt;
}

std::mutex& saveMutex() {
    static std::mutex mu;
    return mu;
}


std::string temporaryPath(const std::string& path) {
    // Unique per use: saves of different engines and staged bodies never share a name.
    static std::atomic<unsigned> counter{0};
    return format("%s.tmp-%lu-%u", path.c_str(), platform::currentProcessId(), counter.fetch_add(1));
}

std::optional<unsigned long> temporaryOwner(std::string_view name, std::string_view baseName) {
    if (!name.starts_with(baseName)) return std::nullopt;
    name.remove_prefix(baseName.size());
    if (!name.starts_with(".tmp-")) return std::nullopt;
    name.remove_prefix(5);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // Exactly what temporaryPath writes: two 32-bit numbers in decimal, without leading zeros.
    const auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
        if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (value > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    };
    const auto pid = number(name.substr(0, dash));
    if (!pid || *pid == 0 || !number(name.substr(dash + 1))) return std::nullopt;
    return *pid;
}

bool isTemporaryName(std::string_view name) {
    // Temporaries are made only for resume-state files, ".download_<product>_<version>.json".
    constexpr std::string_view kBase = ".json";
    const auto tmp = name.rfind(".json.tmp-");
    if (!name.starts_with(".download_") || tmp == std::string_view::npos) return false;
    return temporaryOwner(name, name.substr(0, tmp + kBase.size())).has_value();
}

Status writeFileAtomic(const std::string& path, std::string_view content, bool ownerOnly) {
    const std::string tmp = temporaryPath(path);
    platform::File file;
    if (auto err = platform::createForWrite(tmp, file)) return err;
    Status err = ownerOnly ? platform::restrictToOwner(tmp) : Status{};
    if (!err) err = file.writeAt(content, 0);
    if (!err) err = file.sync();
    if (auto closeErr = file.close(); closeErr && !err) err = closeErr;
    if (!err) err = platform::replaceFile(tmp, path);
    if (err) {
        (void)platform::removeFile(tmp);
        return err;
    }
    // The rename itself is only durable once the folder's entry is on disk.
    platform::syncFolder(pathtext::parent(path, '/'));
    return std::nullopt;
}

Status syncFiles(const std::vector<std::string>& paths) {
    Status first;
    for (const auto& path : paths) {
        platform::File file;
        if (auto err = platform::openForSync(path, file)) {
            // Deleted meanwhile: nothing of it is left to flush, now or at any later save.
            if (!first && platform::exists(path)) first = err;
            continue;
        }
        if (auto err = file.sync(); err && !first) first = err;
    }
    return first;
}

}  // namespace tolvane
