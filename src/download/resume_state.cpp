#include "download/resume_state.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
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

namespace {

// The state file read without a tree of it: a tree of 100,000 members took a restarted run as
// long as decoding its 20 MB request. Two passes over the text: the first learns the members
// of the outer object (and which of them count, by the rules of common/json.h), the second
// hands the members of the table that counts to the visitor.
class StateWalker {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    // A member of the outer object: its name and, for a plain value, the value.
    struct Member {
        std::string name;
        boost::json::value value;  // an empty object or array stands for one of any size
    };

    // Scanning (`visit` null): the outer object's members go to `members`. Visiting: the
    // members of the outer object's member number `table` (from 0) go to `visit`.
    StateWalker(std::vector<Member>* members, std::size_t table,
                const std::function<void(std::string_view, bool)>* visit)
        : members_(members), table_(table), visit_(visit) {}

    bool failed() const { return failed_ || !bad_.empty(); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return begin(boost::json::object()); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return end(); }
    bool on_array_begin(boost::system::error_code&) { return begin(boost::json::array()); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return end(); }
    bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
        if (wantsKey()) key_.append(part);
        return true;
    }
    bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
        if (!wantsKey()) return true;
        key_.append(part);
        if (depth_ == 1) {
            ++ordinal_;
            std::string name = std::exchange(key_, {});
            if (members_) members_->push_back({std::move(name), nullptr});
        }
        return true;
    }
    bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(std::string_view, std::size_t, boost::system::error_code&) {
        return scalar(boost::json::string());  // the text matters to no rule: only its kind
    }
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) { return scalar(v); }
    bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) { return scalar(v); }
    bool on_double(double v, std::string_view, boost::system::error_code&) { return scalar(v); }
    bool on_bool(bool v, boost::system::error_code&) { return inTable() ? entry(v) : scalar(v); }
    bool on_null(boost::system::error_code&) { return inTable() ? entry(false) : scalar(nullptr); }

private:
    bool wantsKey() const { return depth_ == 1 || inTable(); }
    // Inside the table that counts, at the depth of its members (visiting only).
    bool inTable() const { return visit_ && depth_ == 2 && tableOpen_; }

    bool begin(boost::json::value kind) {
        if (inTable()) {
            markBad();
        } else if (depth_ == 0 && !kind.is_object()) {
            return fail();
        } else if (depth_ == 1) {
            if (members_) members_->back().value = std::move(kind);
            tableOpen_ = ordinal_ == table_ + 1;
        }
        ++depth_;
        return true;
    }
    bool end() {
        --depth_;
        if (depth_ == 1) tableOpen_ = false;
        return true;
    }
    bool scalar(boost::json::value v) {
        if (inTable()) {
            markBad();
            return true;
        }
        if (depth_ == 0) return fail();  // the outer value is no object
        if (depth_ == 1 && members_) members_->back().value = std::move(v);
        return true;
    }
    // A member of the table that is no boolean fails the text unless a later member of the same
    // key takes its place, as in a tree, where the last of a key's members is the one there is.
    void markBad() { bad_.insert(std::exchange(key_, {})); }
    bool entry(bool done) {
        if (!bad_.empty()) bad_.erase(key_);
        (*visit_)(key_, done);
        key_.clear();
        return true;
    }
    bool fail() {
        failed_ = true;
        return false;
    }

    std::vector<Member>* members_;
    std::size_t table_;
    const std::function<void(std::string_view, bool)>* visit_;
    std::size_t depth_ = 0;
    std::size_t ordinal_ = 0;  // members of the outer object begun so far
    bool tableOpen_ = false;  // the value of member number `table_` is the open object
    bool failed_ = false;
    std::string key_;
    std::set<std::string, std::less<>> bad_;  // table keys whose last member so far is no boolean
};

bool walkState(std::string_view text, std::vector<StateWalker::Member>* members, std::size_t table,
               const std::function<void(std::string_view, bool)>* visit) {
    boost::json::parse_options options;
    options.max_depth = 64;
    boost::json::basic_parser<StateWalker> parser(options, members, table, visit);
    boost::system::error_code ec;
    // Like parseFirst: the first value counts, whatever follows it is ignored.
    parser.write_some(false, text.data(), text.size(), ec);
    return !ec && !parser.handler().failed();
}

// The member of `members` that counts for the field `name` (common/json.h): the last one of
// that exact name, else the last one spelled like the first that matches regardless of case.
std::optional<std::size_t> countingMember(const std::vector<StateWalker::Member>& members, std::string_view name) {
    std::optional<std::size_t> exact;
    std::optional<std::size_t> folded;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name == name) exact = i;
        if (!folded ? equalFold(members[i].name, name) : members[i].name == members[*folded].name) folded = i;
    }
    return exact ? exact : folded;
}

}  // namespace

Status visitDownloadState(std::string_view text, const std::function<void(std::string_view, bool)>& visit) {
    std::vector<StateWalker::Member> members;
    if (!walkState(text, &members, 0, nullptr)) return makeError("the download state is no JSON object");
    // The rules of decodeDownloadState: the timestamp must decode, the table be an object (or
    // null, or missing) of booleans (or nulls, which are false).
    if (const auto at = countingMember(members, "timestamp")) {
        std::int64_t timestamp = 0;
        if (auto err = json::decodeJson(members[*at].value, timestamp, "timestamp")) return err;
    }
    const auto table = countingMember(members, "completedChunks");
    if (!table || members[*table].value.is_null()) return std::nullopt;
    if (!members[*table].value.is_object()) return json::typeError(members[*table].value, "object", "completedChunks");
    if (!walkState(text, nullptr, *table, &visit)) {
        return makeError("completedChunks: a member that is not a boolean");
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

StagedFile::~StagedFile() {
    if (!tmp_.empty()) (void)platform::removeFile(tmp_);
}

Status StagedFile::write(const std::string& path, std::string_view content, bool ownerOnly) {
    path_ = path;
    const std::string tmp = temporaryPath(path);
    platform::File file;
    if (auto err = platform::createForWrite(tmp, file)) return err;
    tmp_ = tmp;
    Status err = ownerOnly ? platform::restrictToOwner(tmp) : Status{};
    if (!err) err = file.writeAt(content, 0);
    if (!err) err = file.sync();
    if (auto closeErr = file.close(); closeErr && !err) err = closeErr;
    return err;
}

Status StagedFile::replace() {
    replaced_ = platform::holdBlocks(path_);
    if (auto err = platform::replaceFile(tmp_, path_)) return err;
    tmp_.clear();
    return std::nullopt;
}

void StagedFile::flushEntry() {
    platform::syncFolder(pathtext::parent(path_, '/'));
    (void)replaced_.close();
}

Status writeFileAtomic(const std::string& path, std::string_view content, bool ownerOnly) {
    StagedFile staged;
    if (auto err = staged.write(path, content, ownerOnly)) return err;
    if (auto err = staged.replace()) return err;
    staged.flushEntry();
    return std::nullopt;
}

Status syncFiles(const std::vector<std::string>& paths, const std::atomic<bool>* stop) {
    Status first;
    for (const auto& path : paths) {
        if (stop && stop->load()) return makeError("flush stopped");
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
