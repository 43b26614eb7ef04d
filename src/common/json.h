#pragma once

// The system's JSON rules, shared by every body, message and file.
//
// Decoding is lenient: a member matches a field by its exact name first, else without
// regard to ASCII letter case; unknown members are ignored; a missing or null member
// leaves the field as it was (callers start from empty values); a value of the wrong
// JSON type, or a number with a fraction or exponent in an integer field, makes the
// whole text undecodable. Only the first JSON value of a text counts.
//
// Encoding is exact: members in the order the caller adds them, integers in decimal,
// doubles in the shortest form that reads back to the same value (1e-7 for tiny
// magnitudes), no white space.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace tolvane::json {

// Parses the first JSON value of `text`; whatever follows it is ignored.
// Empty text, or text that does not start with a complete JSON value, is an error.
// `storage` holds the value's memory (empty: the default heap).
Status parseFirst(std::string_view text, boost::json::value& out, boost::json::storage_ptr storage = {});

// The member named `name`: exact match first, else the first case-insensitive match.
// Null when the member is missing or its value is null.
const boost::json::value* member(const boost::json::object& object, std::string_view name);

// Primitive decoders. `field` names the member for the error text.
Status decodeJson(const boost::json::value& v, std::string& out, std::string_view field);
Status decodeJson(const boost::json::value& v, std::int64_t& out, std::string_view field);
Status decodeJson(const boost::json::value& v, double& out, std::string_view field);
Status decodeJson(const boost::json::value& v, bool& out, std::string_view field);

template <class T>
Status decodeJson(const boost::json::value& v, std::vector<T>& out, std::string_view field);
// An array into any list with clear, reserve and push_back, each element decoded as a T.
template <class T, class List>
Status decodeArray(const boost::json::value& v, List& out, std::string_view field);
template <class T>
Status decodeJson(const boost::json::value& v, std::map<std::string, T>& out, std::string_view field);

Error typeError(const boost::json::value& v, std::string_view wanted, std::string_view field);

// Decodes the members of one JSON object into fields. A null value decodes to nothing
// (every field stays empty); any other non-object is a type error.
//
//   ObjectDecoder d(v, "manifest");
//   d.field("productId", m.ProductId).field("files", m.Files);
//   return d.status();
class ObjectDecoder {
public:
    ObjectDecoder(const boost::json::value& v, std::string_view what);

    template <class T>
    ObjectDecoder& field(std::string_view name, T& out) {
        if (status_ || object_ == nullptr) return *this;
        if (const auto* m = member(*object_, name)) status_ = decodeJson(*m, out, name);
        return *this;
    }

    const Status& status() const { return status_; }

private:
    const boost::json::object* object_ = nullptr;
    Status status_;
};

// Builds one JSON object, members in the order they are added.
class ObjectEncoder {
public:
    ObjectEncoder();
    ObjectEncoder& field(std::string_view name, std::string_view value);
    ObjectEncoder& field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
    ObjectEncoder& field(std::string_view name, const std::string& value) { return field(name, std::string_view(value)); }
    ObjectEncoder& field(std::string_view name, std::int64_t value);
    ObjectEncoder& field(std::string_view name, int value) { return field(name, static_cast<std::int64_t>(value)); }
    ObjectEncoder& field(std::string_view name, double value);
    ObjectEncoder& field(std::string_view name, bool value);
    // Adds an already encoded JSON value.
    ObjectEncoder& raw(std::string_view name, std::string_view json);
    // Leaves the member out when the text is empty.
    ObjectEncoder& optionalField(std::string_view name, std::string_view value);

    // The object, e.g. {"a":1}.
    std::string str() const;
    // The object followed by a line feed: the form of every API body and WebSocket message.
    std::string line() const;
    // The object so far with the name of one more member, whose value and the closing brace
    // the caller appends: for a last member too large to be worth copying from a string of
    // its own. The encoder is spent.
    std::string openLast(std::string_view name);

private:
    void key(std::string_view name);
    std::string out_;
};

void appendString(std::string& out, std::string_view text);
std::string encodeString(std::string_view text);
// Shortest text that reads back to the same value; fixed notation for magnitudes in
// [1e-6, 1e21), exponent form otherwise (1e-7, 1e+21). Non-finite values are never
// produced by the system; they encode as 0 so the output stays valid JSON.
std::string formatDouble(double value);

// ---- template definitions ----

template <class T>
Status decodeJson(const boost::json::value& v, std::vector<T>& out, std::string_view field) {
    return decodeArray<T>(v, out, field);
}

template <class T, class List>
Status decodeArray(const boost::json::value& v, List& out, std::string_view field) {
    if (v.is_null()) {
        out.clear();
        return std::nullopt;
    }
    if (!v.is_array()) return typeError(v, "array", field);
    const auto& array = v.get_array();
    List result;
    result.reserve(array.size());
    for (const auto& element : array) {
        T item{};
        if (!element.is_null()) {
            if (auto err = decodeJson(element, item, field)) return err;
        }
        result.push_back(std::move(item));
    }
    out = std::move(result);
    return std::nullopt;
}

template <class T>
Status decodeJson(const boost::json::value& v, std::map<std::string, T>& out, std::string_view field) {
    if (v.is_null()) {
        out.clear();
        return std::nullopt;
    }
    if (!v.is_object()) return typeError(v, "object", field);
    std::map<std::string, T> result;
    for (const auto& kv : v.get_object()) {
        T item{};
        if (!kv.value().is_null()) {
            if (auto err = decodeJson(kv.value(), item, field)) return err;
        }
        // Written tables list their keys in order: each lands at the end in constant time.
        result.insert_or_assign(result.end(), std::string(kv.key()), std::move(item));
    }
    out = std::move(result);
    return std::nullopt;
}

}  // namespace tolvane::json
