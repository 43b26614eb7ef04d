// Decodes a POST /download body straight into its records, without a JSON tree in between:
// the tree of a body of many small entries costs tens of bytes per body byte. The rules
// are those of common/json.h, applied to the members as they stream by:
//
// - a member matches a field by its exact name, else without regard to letter case; of
//   several exact members the last one counts, and without one the first case-insensitive
//   spelling counts (its last occurrence). A member that takes a field's place resets it.
// - unknown members are skipped unread; null leaves a field empty; a value of the wrong
//   type fails the body, the first failure in field order (elements in array order) being
//   the one reported, after the text has proved to be JSON at all.
//
// The records built may cost at most a set budget (a few times the body), so a body of
// tiny entries cannot turn into gigabytes of records.

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "common/json.h"
#include "common/strings.h"
#include "server/download_messages.h"

namespace tolvane {

namespace {

// ChunkText: a string kept in the chunk list's text.
enum class Kind { String, ChunkText, Int, Object, Array, Skip };
enum class Record { Request, Manifest, File, Chunk };

struct FieldDef {
    std::string_view name;
    Kind kind;
    Record record;  // of the object, or of the array's elements
};

constexpr std::array<FieldDef, 4> kRequestFields{{{"token", Kind::String, Record::Request},
                                                  {"manifest", Kind::Object, Record::Manifest},
                                                  {"downloadPath", Kind::String, Record::Request},
                                                  {"apiBaseURL", Kind::String, Record::Request}}};
constexpr std::array<FieldDef, 5> kManifestFields{{{"productId", Kind::String, Record::Manifest},
                                                   {"version", Kind::String, Record::Manifest},
                                                   {"vendorId", Kind::String, Record::Manifest},
                                                   {"productHash", Kind::String, Record::Manifest},
                                                   {"files", Kind::Array, Record::File}}};
constexpr std::array<FieldDef, 4> kFileFields{{{"path", Kind::String, Record::File},
                                               {"size", Kind::Int, Record::File},
                                               {"sha256", Kind::String, Record::File},
                                               {"chunks", Kind::Array, Record::Chunk}}};
constexpr std::array<FieldDef, 4> kChunkFields{{{"off", Kind::Int, Record::Chunk},
                                                {"len", Kind::Int, Record::Chunk},
                                                {"sha256", Kind::ChunkText, Record::Chunk},
                                                {"url", Kind::ChunkText, Record::Chunk}}};
constexpr std::size_t kMaxFields = 5;

std::span<const FieldDef> fieldsOf(Record record) {
    switch (record) {
        case Record::Request: return kRequestFields;
        case Record::Manifest: return kManifestFields;
        case Record::File: return kFileFields;
        case Record::Chunk: return kChunkFields;
    }
    return {};
}

// Where the next value goes.
struct Target {
    Kind kind = Kind::Skip;
    Record record = Record::Request;  // Object: its type; Array: the element type
    void* ptr = nullptr;  // std::string, std::int64_t, the record or the vector; a chunk's: its list
    std::string_view name;  // the field name of error texts
    std::size_t index = 0;  // a chunk's, in its list
    std::size_t slot = 0;   // a ChunkText's field
};

// Empties field `slot` of a record (a chunk: number `index` of the list `p`), releasing what it
// held.
void resetField(Record record, void* p, std::size_t index, std::size_t slot) {
    switch (record) {
        case Record::Request: {
            auto& r = *static_cast<DownloadRequest*>(p);
            switch (slot) {
                case 0: r.Token = std::string(); break;
                case 1: r.Manifest = Manifest{}; break;
                case 2: r.DownloadPath = std::string(); break;
                default: r.ApiBaseURL = std::string(); break;
            }
            break;
        }
        case Record::Manifest: {
            auto& m = *static_cast<Manifest*>(p);
            switch (slot) {
                case 0: m.ProductId = std::string(); break;
                case 1: m.Version = std::string(); break;
                case 2: m.VendorId = std::string(); break;
                case 3: m.ProductHash = std::string(); break;
                default: m.Files = std::vector<FileEntry>(); break;
            }
            break;
        }
        case Record::File: {
            auto& f = *static_cast<FileEntry*>(p);
            switch (slot) {
                case 0: f.Path = std::string(); break;
                case 1: f.Size = 0; break;
                case 2: f.Sha256 = std::string(); break;
                default: f.Chunks = ChunkList(); break;
            }
            break;
        }
        case Record::Chunk: {
            auto& list = *static_cast<ChunkList*>(p);
            switch (slot) {
                case 0: list.off(index) = 0; break;
                case 1: list.len(index) = 0; break;
                case 2: list.setSha256(index, {}); break;
                default: list.setUrl(index, {}); break;
            }
            break;
        }
    }
}

Error typeError(std::string_view got, std::string_view wanted, std::string_view field) {
    return makeError(format("cannot decode JSON %.*s into %.*s field \"%.*s\"", int(got.size()), got.data(),
                            int(wanted.size()), wanted.data(), int(field.size()), field.data()));
}

std::string_view wantedName(Kind kind) {
    switch (kind) {
        case Kind::String:
        case Kind::ChunkText: return "string";
        case Kind::Int: return "integer";
        case Kind::Object: return "object";
        case Kind::Array: return "array";
        case Kind::Skip: break;
    }
    return "value";
}

class Handler {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Handler(DownloadRequest& out, std::size_t budget) : out_(out), budget_(budget) {}

    void expect(std::size_t size) { sizeHint_ = size; }
    // The part about to be parsed, for where in the body the text being read is.
    void feeding(std::string_view part) { part_ = part; }
    void fed() {
        fed_ += part_.size();
        part_ = {};
    }

    const Status& result() const { return result_; }
    bool overBudget() const { return overBudget_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) { return beginContainer(Kind::Object, "object", ec); }
    bool on_array_begin(boost::system::error_code& ec) { return beginContainer(Kind::Array, "array", ec); }

    bool on_object_end(std::size_t, boost::system::error_code&) {
        Frame& frame = frames_[--depth_];
        if (frame.kind != Kind::Object) return true;
        Status status;
        for (std::size_t i = 0; i < frame.fieldCount && !status; ++i) status = std::move(frame.slots[i].error);
        done(std::move(status));
        return true;
    }

    bool on_array_end(std::size_t, boost::system::error_code&) {
        Frame& frame = frames_[--depth_];
        if (frame.kind != Kind::Array) return true;
        trimChunks(frame);
        done(std::move(frame.error));
        return true;
    }

    bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
        if (inObject()) key_.append(part);
        return true;
    }

    bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
        at(part);
        if (!inObject()) return true;
        key_.append(part);
        select(frames_[depth_ - 1], key_);
        key_.clear();
        return true;
    }

    bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
        if (wantsString()) text_.append(part);
        return true;
    }

    bool on_string(std::string_view part, std::size_t, boost::system::error_code& ec) {
        at(part);
        const bool wanted = wantsString();
        const Target t = next(ec);
        if (ec) return false;
        if (t.kind == Kind::Skip) return true;
        if (t.kind != Kind::String && t.kind != Kind::ChunkText) {
            done(typeError("string", wantedName(t.kind), t.name));
            return true;
        }
        // A string split across parts was gathered in text_.
        std::string_view text = part;
        if (wanted && !text_.empty()) {
            text_.append(part);
            text = text_;
        }
        if (t.kind == Kind::ChunkText) {
            if (!setChunkText(t, text, ec)) return false;
        } else {
            auto& out = *static_cast<std::string*>(t.ptr);
            out.assign(text);
            if (out.capacity() > 15 && !charge(out.capacity() + 1, ec)) return false;
        }
        text_.clear();
        done({});
        return true;
    }

    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }

    bool on_int64(std::int64_t value, std::string_view, boost::system::error_code& ec) {
        const Target t = next(ec);
        if (ec) return false;
        if (t.kind == Kind::Skip) return true;
        if (t.kind != Kind::Int) {
            done(typeError("number", wantedName(t.kind), t.name));
            return true;
        }
        *static_cast<std::int64_t*>(t.ptr) = value;
        done({});
        return true;
    }

    bool on_uint64(std::uint64_t value, std::string_view, boost::system::error_code& ec) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return on_int64(static_cast<std::int64_t>(value), {}, ec);
        }
        const Target t = next(ec);
        if (ec) return false;
        if (t.kind == Kind::Skip) return true;
        if (t.kind != Kind::Int) {
            done(typeError("number", wantedName(t.kind), t.name));
        } else {
            done(makeError(format("number out of range for integer field \"%.*s\"", int(t.name.size()), t.name.data())));
        }
        return true;
    }

    bool on_double(double, std::string_view, boost::system::error_code& ec) {
        const Target t = next(ec);
        if (ec) return false;
        if (t.kind == Kind::Skip) return true;
        if (t.kind != Kind::Int) {
            done(typeError("number", wantedName(t.kind), t.name));
        } else {
            done(makeError(format("cannot decode JSON number with fraction or exponent into integer field \"%.*s\"",
                                  int(t.name.size()), t.name.data())));
        }
        return true;
    }

    bool on_bool(bool, boost::system::error_code& ec) {
        const Target t = next(ec);
        if (ec) return false;
        if (t.kind != Kind::Skip) done(typeError("boolean", wantedName(t.kind), t.name));
        return true;
    }

    bool on_null(boost::system::error_code& ec) {
        // The field was reset when its member was chosen, and an array element starts empty.
        const Target t = next(ec);
        if (ec) return false;
        if (t.kind != Kind::Skip) done({});
        return true;
    }

private:
    struct Slot {
        bool exact = false;
        std::string spelling;  // the case-insensitive spelling chosen, while no exact one came
        Status error;
    };
    struct Frame {
        Kind kind = Kind::Skip;  // Skip: a container whose contents nobody wants
        Record record = Record::Request;
        void* ptr = nullptr;    // as Target's
        std::size_t index = 0;  // as Target's
        std::string_view name;
        // Object: the member being read (-1: skipped) and the fields' states.
        int member = -1;
        std::size_t fieldCount = 0;
        std::array<Slot, kMaxFields> slots{};
        // Array: the first failing element, and where in the body its first element was read.
        Status error;
        std::size_t listStart = 0;
    };

    bool inObject() const { return depth_ > 0 && frames_[depth_ - 1].kind == Kind::Object; }

    bool wantsString() const {
        if (!inObject()) return false;
        const Frame& f = frames_[depth_ - 1];
        if (f.member < 0) return false;
        const Kind kind = fieldsOf(f.record)[static_cast<std::size_t>(f.member)].kind;
        return kind == Kind::String || kind == Kind::ChunkText;
    }

    void select(Frame& f, std::string_view key) {
        const auto fields = fieldsOf(f.record);
        f.member = -1;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (key == fields[i].name) {
                f.slots[i].exact = true;
                f.member = static_cast<int>(i);
                break;
            }
        }
        if (f.member < 0) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (!equalFold(key, fields[i].name)) continue;
                Slot& slot = f.slots[i];
                if (slot.exact) return;
                if (slot.spelling.empty()) {
                    slot.spelling.assign(key);
                } else if (slot.spelling != key) {
                    return;
                }
                f.member = static_cast<int>(i);
                break;
            }
        }
        if (f.member < 0) return;
        f.slots[static_cast<std::size_t>(f.member)].error.reset();
        resetField(f.record, f.ptr, f.index, static_cast<std::size_t>(f.member));
    }

    // The target of the value that begins now. Inside an array this adds the element.
    Target next(boost::system::error_code& ec) {
        if (depth_ == 0) return {Kind::Object, Record::Request, &out_, "DownloadRequest"};
        Frame& f = frames_[depth_ - 1];
        switch (f.kind) {
            case Kind::Object: {
                if (f.member < 0) return {};
                const FieldDef& def = fieldsOf(f.record)[static_cast<std::size_t>(f.member)];
                const auto slot = static_cast<std::size_t>(f.member);
                if (def.kind == Kind::ChunkText) return {def.kind, def.record, f.ptr, def.name, f.index, slot};
                // The pointer stays valid: resetField only clears, and nothing is added to the
                // chunk's list before the value is stored.
                void* p = fieldAddress(f.record, f.ptr, f.index, slot);
                return {def.kind, def.record, p, def.name};
            }
            case Kind::Array: {
                if (f.error) return {};  // the array has failed already
                if (f.record == Record::Chunk) {
                    auto& list = *static_cast<ChunkList*>(f.ptr);
                    if (!addChunk(f, list, ec)) return {};
                    return {Kind::Object, f.record, &list, f.name, list.size() - 1};
                }
                void* element = append(*static_cast<std::vector<FileEntry>*>(f.ptr), ec);
                if (element == nullptr) return {};
                return {Kind::Object, f.record, element, f.name};
            }
            default: return {};
        }
    }

    static void* fieldAddress(Record record, void* p, std::size_t index, std::size_t slot) {
        switch (record) {
            case Record::Request: {
                auto& r = *static_cast<DownloadRequest*>(p);
                void* fields[] = {&r.Token, &r.Manifest, &r.DownloadPath, &r.ApiBaseURL};
                return fields[slot];
            }
            case Record::Manifest: {
                auto& m = *static_cast<Manifest*>(p);
                void* fields[] = {&m.ProductId, &m.Version, &m.VendorId, &m.ProductHash, &m.Files};
                return fields[slot];
            }
            case Record::File: {
                auto& f = *static_cast<FileEntry*>(p);
                void* fields[] = {&f.Path, &f.Size, &f.Sha256, &f.Chunks};
                return fields[slot];
            }
            case Record::Chunk: {
                auto& list = *static_cast<ChunkList*>(p);
                return slot == 0 ? &list.off(index) : &list.len(index);
            }
        }
        return nullptr;
    }

    // Adds an empty element, growing the vector by doubling with the growth charged first.
    template <class T>
    void* append(std::vector<T>& v, boost::system::error_code& ec) {
        if (v.size() == v.capacity()) {
            const std::size_t grown = v.empty() ? 4 : v.capacity() * 2;
            // While the elements move, the old and the new block are both alive.
            if (!charge(grown * sizeof(T), ec)) return nullptr;
            v.reserve(grown);
            live_ -= std::min(live_, v.size() * sizeof(T));
        }
        return &v.emplace_back();
    }

    // Adds an empty chunk to `list`, the list of `frame`, with the growth charged first: by
    // doubling, but a long list grows at once by the chunks the rest of the body may still
    // hold, and its text likewise. 100,000 chunks doubled from 4 would move 15 times, into
    // blocks that sum to twice their size, each faulted in anew.
    bool addChunk(Frame& frame, ChunkList& list, boost::system::error_code& ec) {
        if (list.empty()) frame.listStart = position_;
        if (list.size() == list.capacity()) {
            const std::size_t n = list.size();
            std::size_t grown = n == 0 ? 4 : 2 * n;
            std::size_t text = 0;
            const std::size_t more = n >= kLongList ? chunksToCome(frame, n) : 0;
            if (more > grown - n) {
                const std::size_t room = (budget_ - std::min(budget_, live_)) / 2;
                const std::size_t textEach = list.textSize() / n + 1;
                if ((n + more) * (ChunkList::kItemBytes + textEach) <= room) {
                    grown = n + more;
                    text = list.textSize() + more * textEach;
                }
            }
            // While the records move, the old and the new block are both alive.
            if (!charge(grown * ChunkList::kItemBytes, ec)) return false;
            list.reserve(grown);
            live_ -= std::min(live_, n * ChunkList::kItemBytes);
            if (text > list.textCapacity() && !growText(list, text, ec)) return false;
        }
        list.addEmpty();
        return true;
    }

    // Stores a chunk's digest or URL in its list's text, the text's growth charged first.
    bool setChunkText(const Target& t, std::string_view text, boost::system::error_code& ec) {
        auto& list = *static_cast<ChunkList*>(t.ptr);
        const std::size_t needed = list.textSize() + text.size();
        if (needed > list.textCapacity() && !growText(list, std::max(needed, 2 * list.textCapacity()), ec)) {
            return false;
        }
        if (t.slot == 2) {
            list.setSha256(t.index, text);
        } else {
            list.setUrl(t.index, text);
        }
        return true;
    }

    bool growText(ChunkList& list, std::size_t bytes, boost::system::error_code& ec) {
        // The list counts its text in 32 bits: a body that would need more is over any budget.
        if (bytes > UINT32_MAX) {
            overBudget_ = true;
            ec = make_error_code(std::errc::not_enough_memory);
            return false;
        }
        if (!charge(bytes, ec)) return false;
        const std::size_t before = list.textCapacity();
        list.reserveText(bytes);
        live_ -= std::min(live_, before);
        return true;
    }

    // Where in the body the text of `part` ends, as far as it is known: a part that the parser
    // had to put together is no longer in the text being parsed.
    void at(std::string_view part) {
        const auto begin = reinterpret_cast<std::uintptr_t>(part_.data());
        const auto p = reinterpret_cast<std::uintptr_t>(part.data());
        if (p >= begin && p - begin <= part_.size()) position_ = fed_ + (p - begin) + part.size();
    }

    // How many more chunks the rest of the body holds, if they take the text the list's `n`
    // chunks so far took.
    std::size_t chunksToCome(const Frame& list, std::size_t n) const {
        if (position_ <= list.listStart || sizeHint_ <= position_) return 0;
        const std::size_t each = std::max<std::size_t>((position_ - list.listStart) / n, 1);
        return (sizeHint_ - position_) / each + 1;
    }

    // A list that got more room than its chunks took gives the rest back.
    void trimChunks(Frame& frame) {
        if (frame.kind != Kind::Array || frame.record != Record::Chunk) return;
        auto& list = *static_cast<ChunkList*>(frame.ptr);
        const std::size_t n = list.size();
        if (n < kLongList) return;
        const bool spare = list.capacity() - n > n / 8 || list.textCapacity() - list.textSize() > list.textSize() / 8;
        if (!spare) return;
        const std::size_t before = list.capacity() * ChunkList::kItemBytes + list.textCapacity();
        list.shrinkToFit();
        const std::size_t after = list.capacity() * ChunkList::kItemBytes + list.textCapacity();
        live_ -= std::min(live_, before - std::min(before, after));
    }

    bool charge(std::size_t bytes, boost::system::error_code& ec) {
        if (bytes > budget_ - std::min(budget_, live_)) {
            overBudget_ = true;
            ec = make_error_code(std::errc::not_enough_memory);
            return false;
        }
        live_ += bytes;
        return true;
    }

    bool beginContainer(Kind kind, std::string_view got, boost::system::error_code& ec) {
        const Target t = next(ec);
        if (ec) return false;
        // Frames are reused, not made and moved per object: a body has one per chunk.
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_];
        frame.kind = Kind::Skip;
        frame.member = -1;
        frame.fieldCount = 0;
        for (Slot& slot : frame.slots) {
            slot.exact = false;
            slot.spelling.clear();
            slot.error.reset();
        }
        frame.error.reset();
        if (t.kind == kind) {
            frame.kind = kind;
            frame.record = t.record;
            frame.ptr = t.ptr;
            frame.index = t.index;
            frame.name = t.name;
            frame.fieldCount = kind == Kind::Object ? fieldsOf(t.record).size() : 0;
        } else if (t.kind != Kind::Skip) {
            done(typeError(got, wantedName(t.kind), t.name));
        }
        ++depth_;
        return true;
    }

    // Records the outcome of the value just completed where its container keeps it.
    void done(Status status) {
        if (depth_ == 0) {
            result_ = std::move(status);
            return;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.kind == Kind::Object && f.member >= 0) {
            f.slots[static_cast<std::size_t>(f.member)].error = std::move(status);
        } else if (f.kind == Kind::Array && status && !f.error) {
            f.error = std::move(status);
        }
    }

    static constexpr std::size_t kLongList = 4096;

    DownloadRequest& out_;
    const std::size_t budget_;
    std::size_t sizeHint_ = 0;  // the body's length, when known
    std::size_t fed_ = 0;       // of it, the bytes before the part being parsed
    std::string_view part_;     // the part being parsed
    std::size_t position_ = 0;  // how far into the body the last key or string read ends
    std::size_t live_ = 0;
    bool overBudget_ = false;
    std::vector<Frame> frames_;  // the containers open, frames_[0, depth_)
    std::size_t depth_ = 0;
    std::string key_;
    std::string text_;
    Status result_;
};

}  // namespace

std::size_t downloadRequestBudget(std::size_t bodySize) { return 3 * bodySize + (1u << 20); }

struct DownloadRequestDecoder::Impl {
    Impl(std::size_t budget, const boost::json::parse_options& options)
        : budget(budget), parser(options, request, budget) {}
    const std::size_t budget;
    DownloadRequest request;
    boost::json::basic_parser<Handler> parser;
    // Whether the text so far is more than white space: an empty body has its own error.
    bool blank = true;
    boost::system::error_code ec;
};

namespace {

boost::json::parse_options requestParseOptions() {
    boost::json::parse_options options;
    options.max_depth = 64;
    return options;
}

}  // namespace

DownloadRequestDecoder::DownloadRequestDecoder(std::size_t budget, std::size_t bodySize)
    : impl_(std::make_unique<Impl>(budget, requestParseOptions())) {
    impl_->parser.handler().expect(bodySize);
}

DownloadRequestDecoder::~DownloadRequestDecoder() = default;

void DownloadRequestDecoder::write(std::string_view part) {
    Impl& d = *impl_;
    if (d.blank) d.blank = trimSpace(part).empty();
    // After the first complete value the rest is ignored, and an error is final.
    if (d.ec || d.parser.done() || part.empty()) return;
    d.parser.handler().feeding(part);
    d.parser.write_some(true, part.data(), part.size(), d.ec);
    d.parser.handler().fed();
}

Status DownloadRequestDecoder::finish(DownloadRequest& out) {
    Impl& d = *impl_;
    if (!d.ec && !d.parser.done()) d.parser.write_some(false, "", 0, d.ec);
    if (d.parser.handler().overBudget()) {
        return makeError(format("request too large: its records would take more than %zu bytes", d.budget));
    }
    if (d.ec) {
        if (d.blank) return makeError("unexpected end of JSON input");
        return makeError("invalid JSON: " + d.ec.message());
    }
    if (auto err = d.parser.handler().result()) return err;
    out = std::move(d.request);
    return std::nullopt;
}

Status decodeDownloadRequest(std::string_view body, DownloadRequest& out) {
    return decodeDownloadRequest(body, out, downloadRequestBudget(body.size()));
}

Status decodeDownloadRequest(std::string_view body, DownloadRequest& out, std::size_t budget) {
    DownloadRequestDecoder decoder(budget, body.size());
    decoder.write(body);
    return decoder.finish(out);
}

}  // namespace tolvane
