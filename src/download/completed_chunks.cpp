#include "download/completed_chunks.h"

#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "download/chunk_plan.h"

namespace tolvane {

namespace {

// Calls `visit` with 0 .. count-1 in the byte order of their decimal texts ("0" "1" "10"
// "100" "11" ... "2"): how the keys of one file follow each other in a table of strings.
template <class Visit>
void decimalOrder(std::size_t value, std::size_t count, Visit& visit) {
    visit(value);
    if (value == 0) return;
    for (std::size_t digit = 0; digit < 10; ++digit) {
        const std::size_t next = value * 10 + digit;
        if (next >= count) return;
        decimalOrder(next, count, visit);
    }
}

}  // namespace

CompletedChunks::CompletedChunks(const Manifest& manifest) {
    auto layout = std::make_shared<Layout>();
    struct PathKeys {
        std::size_t count = 0;
        std::size_t group = 0;
    };
    std::map<std::string_view, PathKeys> paths;  // in byte order: the look-up order
    for (const auto& file : manifest.Files) {
        auto& count = paths[file.Path].count;
        count = std::max(count, file.Chunks.empty() ? std::size_t{1} : file.Chunks.size());
    }
    // A key is "<path>:<index>" and no path holds a colon, so the keys of each path follow
    // each other, in the order of "<path>:".
    std::vector<std::pair<std::string, PathKeys*>> prefixes;
    for (auto& [path, keys] : paths) prefixes.emplace_back(std::string(path) + ':', &keys);
    std::sort(prefixes.begin(), prefixes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [prefix, keys] : prefixes) {
        keys->group = layout->groups.size();
        layout->groups.push_back(Group{prefix.substr(0, prefix.size() - 1), layout->bits, keys->count});
        layout->bits += keys->count;
    }
    for (const auto& [path, keys] : paths) layout->byPath.push_back(keys.group);
    for (const auto& file : manifest.Files) layout->groupOfFile.push_back(paths[file.Path].group);
    bits_.assign((layout->bits + 63) / 64, 0);
    layout_ = std::move(layout);
}

bool CompletedChunks::locate(std::string_view key, std::size_t& bit) const {
    if (!layout_) return false;
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view path = key.substr(0, colon);
    const std::string_view digits = key.substr(colon + 1);
    // Only the text chunkKey writes names a job: no sign, no leading zero.
    if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    const auto& byPath = layout_->byPath;
    const auto it = std::lower_bound(byPath.begin(), byPath.end(), path, [&](std::size_t g, std::string_view p) {
        return layout_->groups[g].path < p;
    });
    if (it == byPath.end() || layout_->groups[*it].path != path) return false;
    const Group& group = layout_->groups[*it];
    std::size_t index = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (index >= group.count) return false;
    bit = group.base + index;
    return true;
}

void CompletedChunks::load(std::string_view key, bool done) {
    std::size_t bit = 0;
    // A key the file names twice counts as its last mention says.
    if (locate(key, bit)) {
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        bits_[bit / 64] = done ? bits_[bit / 64] | mask : bits_[bit / 64] & ~mask;
        if (done) {
            if (const auto it = aside_.find(key); it != aside_.end()) aside_.erase(it);
            return;
        }
    }
    aside_.insert_or_assign(std::string(key), done);
}

bool CompletedChunks::done(std::size_t fileIdx, std::size_t chunkIdx) const {
    if (!layout_ || fileIdx >= layout_->groupOfFile.size()) return false;
    const Group& group = layout_->groups[layout_->groupOfFile[fileIdx]];
    if (chunkIdx >= group.count) return false;
    const std::size_t bit = group.base + chunkIdx;
    return (bits_[bit / 64] >> (bit % 64)) & 1;
}

void CompletedChunks::markDone(std::size_t fileIdx, std::size_t chunkIdx) {
    if (!layout_ || fileIdx >= layout_->groupOfFile.size()) return;
    const Group& group = layout_->groups[layout_->groupOfFile[fileIdx]];
    if (chunkIdx >= group.count) return;
    const std::size_t bit = group.base + chunkIdx;
    bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    // A key the file had marked false is true from now on.
    if (!aside_.empty()) aside_.erase(chunkKey(group.path, static_cast<int>(chunkIdx)));
}

template <class Visit>
void CompletedChunks::forEachEntry(Visit&& visit) const {
    auto aside = aside_.begin();
    std::string key;
    if (layout_) {
        for (const Group& group : layout_->groups) {
            if (group.count == 0) continue;
            key.assign(group.path).push_back(':');
            const std::size_t prefix = key.size();
            auto emit = [&](std::size_t index) {
                const std::size_t bit = group.base + index;
                if (!((bits_[bit / 64] >> (bit % 64)) & 1)) return;
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
                key.resize(prefix);
                key.append(digits, end);
                for (; aside != aside_.end() && aside->first < key; ++aside) visit(aside->first, aside->second);
                visit(key, true);
            };
            for (std::size_t first = 0; first < 10 && first < group.count; ++first) decimalOrder(first, group.count, emit);
        }
    }
    for (; aside != aside_.end(); ++aside) visit(aside->first, aside->second);
}

std::string CompletedChunks::encodeTable() const {
    std::string table = "{";
    forEachEntry([&](std::string_view key, bool done) {
        if (table.size() > 1) table.push_back(',');
        json::appendString(table, key);
        table += done ? ":true" : ":false";
    });
    table.push_back('}');
    return table;
}

CompletedTable CompletedChunks::table() const {
    CompletedTable table;
    forEachEntry([&](std::string_view key, bool done) { table.emplace_hint(table.end(), std::string(key), done); });
    return table;
}

}  // namespace tolvane
