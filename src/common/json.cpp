/*
 * Turns JSON text into Boost.JSON values and those into typed fields, and builds JSON objects by
 * appending to one string. On the way in, parseFirst yields a value, then ObjectDecoder looks up
 * each field with member and passes it to a decodeJson overload; the first failure is kept as its
 * status and turns the later field calls into no-ops. On the way out, ObjectEncoder keeps its text
 * without the closing brace, so members can be added until str, line or openLast hands the text
 * over.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/parser.hpp>

#include "common/strings.h"

namespace tolvane::json {

Status parseFirst(std::string_view text, boost::json::value& out, boost::json::storage_ptr storage) {
    boost::json::parse_options options;
    // Arrays and objects nested deeper than this end in a parse error.
    options.max_depth = 64;
    // The storage given here serves the parser's own temporary buffers; the storage for the parsed
    // value is set by reset, which has to come before any input is written.
    boost::json::parser parser(boost::json::storage_ptr(), options);
    parser.reset(std::move(storage));
    boost::system::error_code ec;
    // write_some takes the buffer as the whole input and stops after the first complete
    // value, so trailing text is ignored.
    parser.write_some(text.data(), text.size(), ec);
    if (ec) {
        if (text.empty() || trimSpace(text).empty()) return makeError("unexpected end of JSON input");
        return makeError("invalid JSON: " + ec.message());
    }
    out = parser.release();
    return std::nullopt;
}

// The exact lookup uses the object's own index; only when it misses are the members scanned in
// their order for a name that differs in case.
const boost::json::value* member(const boost::json::object& object, std::string_view name) {
    const boost::json::value* found = nullptr;
    if (auto it = object.find(name); it != object.end()) {
        found = &it->value();
    } else {
        for (const auto& kv : object) {
            if (equalFold(kv.key(), name)) {
                found = &kv.value();
                break;
            }
        }
    }
    // The null check comes after the search, so an exact match that is null still hides a
    // differently cased member: in {"a":null,"A":1} a lookup of "a" gives a null pointer.
    if (found != nullptr && found->is_null()) return nullptr;
    return found;
}

static const char* kindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

// An empty field name selects the wording for a value that belongs to no member. The views need
// not end in a null byte, hence the explicit lengths for %.*s.
Error typeError(const boost::json::value& v, std::string_view wanted, std::string_view field) {
    if (field.empty()) return makeError(format("cannot decode JSON %s as %.*s", kindName(v), int(wanted.size()), wanted.data()));
    return makeError(format("cannot decode JSON %s into %.*s field \"%.*s\"", kindName(v), int(wanted.size()),
                            wanted.data(), int(field.size()), field.data()));
}

// As in the other primitive decoders, null counts as success and leaves `out` alone, and a failure
// leaves it alone too.
Status decodeJson(const boost::json::value& v, std::string& out, std::string_view field) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return typeError(v, "string", field);
    out.assign(v.get_string().data(), v.get_string().size());
    return std::nullopt;
}

Status decodeJson(const boost::json::value& v, std::int64_t& out, std::string_view field) {
    if (v.is_null()) return std::nullopt;
    if (v.is_int64()) {
        out = v.get_int64();
        return std::nullopt;
    }
    if (v.is_uint64()) {
        // 9223372036854775808 is one past the int64 maximum and is refused here; the cast below
        // would make it negative.
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return makeError(format("number out of range for integer field \"%.*s\"", int(field.size()), field.data()));
        }
        out = static_cast<std::int64_t>(v.get_uint64());
        return std::nullopt;
    }
    // Numbers with a fraction or exponent parse as doubles: not an integer, whatever their value.
    if (v.is_double()) {
        return makeError(format("cannot decode JSON number with fraction or exponent into integer field \"%.*s\"",
                                int(field.size()), field.data()));
    }
    return typeError(v, "integer", field);
}

Status decodeJson(const boost::json::value& v, double& out, std::string_view field) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number()) {
        // Integers are accepted too and converted, so 3 gives 3.0. Above 2^53 the result is
        // rounded: 9007199254740993 becomes 9007199254740992.
        out = v.to_number<double>();
        return std::nullopt;
    }
    return typeError(v, "number", field);
}

Status decodeJson(const boost::json::value& v, bool& out, std::string_view field) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_bool()) return typeError(v, "boolean", field);
    out = v.get_bool();
    return std::nullopt;
}

// Keeps a pointer into `v`, so `v` must outlive the decoder. For null, both the pointer and the
// status stay empty: field calls then do nothing and status reports success.
ObjectDecoder::ObjectDecoder(const boost::json::value& v, std::string_view what) {
    if (v.is_object()) {
        object_ = &v.get_object();
    } else if (!v.is_null()) {
        status_ = typeError(v, "object", what);
    }
}

// `plain` marks the start of the run not yet written. For a"b the quote at index 1 flushes a, sets
// `plain` to 2 and writes the escape; the append after the loop adds b.
void appendString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Runs of characters that need no escape go in whole: a run's record is megabytes of URLs.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would compare as below 0x20 and be escaped; as
        // unsigned they pass through, which keeps UTF-8 text intact.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

std::string encodeString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendString(out, text);
    return out;
}

std::string formatDouble(double value) {
    if (!std::isfinite(value)) return "0";
    // Zero is below 1e-6 and would otherwise take the exponent form.
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    // Large enough for both forms, so the result's error code needs no check: the longest fixed
    // text, 17 digits just above 1e-6 with a sign, takes 25 characters.
    char buf[64];
    const double magnitude = std::fabs(value);
    const bool exponent = magnitude < 1e-6 || magnitude >= 1e21;
    const auto res = std::to_chars(buf, buf + sizeof buf, value,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (exponent) {
        // to_chars writes at least two exponent digits (1e-07); the shortest form has none padded.
        const auto e = out.find('e');
        // In 1e-07 the character two past the e is a padding zero and goes, giving 1e-7; 1e+21 has
        // a 2 there and stays. The last test keeps at least one exponent digit.
        if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0' && e + 3 < out.size()) {
            out.erase(e + 2, 1);
        }
    }
    return out;
}

ObjectEncoder::ObjectEncoder() { out_.push_back('{'); }

// The opening brace is already in the buffer, so a size above 1 means that a member came before
// and a comma is due. Names are not checked for duplicates.
void ObjectEncoder::key(std::string_view name) {
    if (out_.size() > 1) out_.push_back(',');
    appendString(out_, name);
    out_.push_back(':');
}

ObjectEncoder& ObjectEncoder::field(std::string_view name, std::string_view value) {
    key(name);
    appendString(out_, value);
    return *this;
}

ObjectEncoder& ObjectEncoder::field(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

ObjectEncoder& ObjectEncoder::field(std::string_view name, double value) {
    key(name);
    out_ += formatDouble(value);
    return *this;
}

ObjectEncoder& ObjectEncoder::field(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

// The text goes in as it stands, neither checked nor escaped, so it must be one complete JSON
// value.
ObjectEncoder& ObjectEncoder::raw(std::string_view name, std::string_view json) {
    key(name);
    out_.append(json);
    return *this;
}

ObjectEncoder& ObjectEncoder::optionalField(std::string_view name, std::string_view value) {
    if (!value.empty()) field(name, value);
    return *this;
}

// Works on a copy, so the encoder can take more members afterwards.
std::string ObjectEncoder::str() const { return out_ + '}'; }

std::string ObjectEncoder::line() const { return out_ + "}\n"; }

// After a member a of 1, openLast("b") returns {"a":1,"b": with nothing behind the colon. The
// buffer is moved out, so its opening brace is gone for any later call.
std::string ObjectEncoder::openLast(std::string_view name) {
    key(name);
    return std::move(out_);
}

}  // namespace tolvane::json
