#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace tolvane {

// One chunk of a file: where its bytes go, how many, their digest and where to fetch them.
struct ChunkEntry {
    std::int64_t Off = 0;
    std::int64_t Len = 0;
    std::string Sha256;
    std::string Url;
};

// A chunk as its file's list holds it: its texts stay in the list.
struct ChunkView {
    std::int64_t Off = 0;
    std::int64_t Len = 0;
    std::string_view Sha256;
    std::string_view Url;

    ChunkEntry entry() const { return ChunkEntry{Off, Len, std::string(Sha256), std::string(Url)}; }
};

// The chunks of one file. A manifest may list 100,000 of them: as records with two strings
// each, they took two heap blocks per chunk and 250 bytes, and building them took longer
// than reading the request's text. Here each is a fixed record whose digest and URL are
// ranges of one text shared by the list.
class ChunkList {
public:
    ChunkList() = default;
    ChunkList(std::initializer_list<ChunkEntry> chunks);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    ChunkView operator[](std::size_t i) const {
        const Item& item = items_[i];
        return ChunkView{item.Off, item.Len, text(item.sha256), text(item.url)};
    }
    // Chunk i as a record of its own.
    ChunkEntry entry(std::size_t i) const { return (*this)[i].entry(); }

    void push_back(const ChunkEntry& chunk);
    // Replaces chunk i. The texts it had stay in the list's text until the list is rebuilt.
    void set(std::size_t i, const ChunkEntry& chunk);
    void clear();

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ChunkView;
        using difference_type = std::ptrdiff_t;
        using reference = ChunkView;
        using pointer = void;
        const_iterator() = default;
        const_iterator(const ChunkList* list, std::size_t i) : list_(list), i_(i) {}
        ChunkView operator*() const { return (*list_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++i_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return i_ == other.i_; }

    private:
        const ChunkList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, items_.size()}; }

    // For a decoder that fills the list field by field, as the text arrives.
    // A new chunk with nothing set, and its index.
    std::size_t addEmpty();
    std::int64_t& off(std::size_t i) { return items_[i].Off; }
    std::int64_t& len(std::size_t i) { return items_[i].Len; }
    void setSha256(std::size_t i, std::string_view text) { items_[i].sha256 = append(text); }
    void setUrl(std::size_t i, std::string_view text) { items_[i].url = append(text); }
    // Room, and the bytes it takes: the records, and the text.
    std::size_t capacity() const { return items_.capacity(); }
    std::size_t textSize() const { return text_.size(); }
    std::size_t textCapacity() const { return text_.capacity(); }
    void reserve(std::size_t chunks) { items_.reserve(chunks); }
    void reserveText(std::size_t bytes) { text_.reserve(bytes); }
    void shrinkToFit() {
        items_.shrink_to_fit();
        text_.shrink_to_fit();
    }
    static constexpr std::size_t kItemBytes = 32;

private:
    struct Range {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    struct Item {
        std::int64_t Off = 0;
        std::int64_t Len = 0;
        Range sha256;
        Range url;
    };
    static_assert(sizeof(Item) == kItemBytes);

    std::string_view text(Range r) const { return std::string_view(text_).substr(r.at, r.size); }
    // Throws std::length_error past 4 GiB of text, which no request's body reaches.
    Range append(std::string_view text);

    std::vector<Item> items_;
    std::string text_;
};

// One file of a product version. An empty Chunks list means the file is fetched whole.
struct FileEntry {
    std::string Path;
    std::int64_t Size = 0;
    std::string Sha256;
    ChunkList Chunks;
};

// The files of one product version, as handed over in a download request.
struct Manifest {
    std::string ProductId;
    std::string Version;
    std::string VendorId;
    std::string ProductHash;
    std::vector<FileEntry> Files;
};

// Lenient JSON decoding (see common/json.h). `what` names the value in error texts.
Status decodeJson(const boost::json::value& v, ChunkEntry& out, std::string_view what);
Status decodeJson(const boost::json::value& v, ChunkList& out, std::string_view what);
Status decodeJson(const boost::json::value& v, FileEntry& out, std::string_view what);
Status decodeJson(const boost::json::value& v, Manifest& out, std::string_view what);

// The numbers a manifest must have before a run: no negative size, offset or length, and no
// sum that leaves 64 bits (a chunk's end, the total of the sizes, the total credited by the
// jobs). Chunks may reach past the declared size and overlap: a write extends the file.
Status checkSizes(const Manifest& manifest);

// Every check a manifest must pass before a run writes anything into `downloadFolder`: the
// path rule (checkPathRule, with the plan's paths) and the sizes, in that order; the first
// failure is the error.
Status validateManifest(const Manifest& manifest, std::string_view downloadFolder);

}  // namespace tolvane
