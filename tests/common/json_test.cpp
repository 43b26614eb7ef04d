/*
 * Drives JSON decoding and encoding with small texts. Decoding goes through parseFirst and then a
 * chain of field calls on an ObjectDecoder bound to a Record; either step can fail, and one Status
 * carries the result, testing false on success. Encoding is compared with exact strings, and some
 * of that output is read back to show that the values survive the round trip.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvane::json {
namespace {

struct Inner {
    std::int64_t n = 0;
};
// No test calls this directly. Decoding the items vector reaches it for its elements, so a wrong
// type inside one Inner fails the whole record.
Status decodeJson(const boost::json::value& v, Inner& out, std::string_view what) {
    return ObjectDecoder(v, what).field("n", out.n).status();
}

struct Record {
    std::string name;
    std::int64_t count = 0;
    double ratio = 0;
    bool flag = false;
    std::vector<Inner> items;
    std::map<std::string, bool> table;
};
Status decodeRecord(std::string_view text, Record& out) {
    boost::json::value v;
    // Text without a readable first value returns here, before a field of out is touched.
    if (auto err = parseFirst(text, v)) return err;
    return ObjectDecoder(v, "record")
        .field("name", out.name)
        .field("count", out.count)
        .field("ratio", out.ratio)
        .field("flag", out.flag)
        .field("items", out.items)
        .field("table", out.table)
        .status();
}

TEST(JsonDecode, LenientMemberMatching) {
    Record r;
    // Count and N match without regard to case and extra is ignored. The null element still takes
    // a slot in items, as an Inner with n left at 0.
    ASSERT_FALSE(decodeRecord(R"({"NAME":"loose","name":"exact","Count":3,"extra":[1,2],"items":[{"N":7},null]})", r));
    EXPECT_EQ(r.name, "exact");  // an exact match wins over an earlier case-insensitive one
    EXPECT_EQ(r.count, 3);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].n, 7);
    EXPECT_EQ(r.items[1].n, 0);
}

TEST(JsonDecode, NullAndMissingLeaveFieldsEmpty) {
    // A bare null decodes like an object without members, whereas other non-objects such as 42 are
    // refused.
    for (const char* text : {"null", "{}", R"({"name":null,"items":null,"table":null,"count":null})"}) {
        Record r;
        EXPECT_FALSE(decodeRecord(text, r)) << text;
        EXPECT_EQ(r.name, "") << text;
        EXPECT_TRUE(r.items.empty()) << text;
        EXPECT_TRUE(r.table.empty()) << text;
    }
}

TEST(JsonDecode, OnlyTheFirstValueCounts) {
    Record r;
    ASSERT_FALSE(decodeRecord(R"({"name":"a"} trailing {garbage)", r));
    EXPECT_EQ(r.name, "a");
    Record r2;
    ASSERT_FALSE(decodeRecord(R"({"count":5}{"count":6})", r2));
    EXPECT_EQ(r2.count, 5);
}

TEST(JsonDecode, UndecodableBodies) {
    // An integer field refuses 1.0 and 1e3 although their values are whole, and
    // 9223372036854775808 is one above the int64 maximum. Quoted numbers and booleans are not
    // converted.
    const char* cases[] = {
        "",
        "   ",
        "not json",
        "{\"name\":",
        "[1,2]",
        "\"text\"",
        "42",
        R"({"name":5})",
        R"({"count":"5"})",
        R"({"count":1.0})",
        R"({"count":1e3})",
        R"({"count":9223372036854775808})",
        R"({"flag":"true"})",
        R"({"items":{}})",
        R"({"items":[{"n":"x"}]})",
        R"({"items":["x"]})",
        R"({"table":{"k":1}})",
        R"({"ratio":"0.5"})",
    };
    for (const char* text : cases) {
        Record r;
        auto err = decodeRecord(text, r);
        EXPECT_TRUE(err.has_value()) << text;
        if (err) {
            EXPECT_FALSE(err->message.empty()) << text;
        }
    }
}

TEST(JsonDecode, IntegerRange) {
    Record r;
    ASSERT_FALSE(decodeRecord(R"({"count":-9223372036854775808,"ratio":3})", r));
    EXPECT_EQ(r.count, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r.ratio, 3.0);
}

TEST(JsonEncode, DoublesShortestForm) {
    // Plain digits are expected from 1e-6 up to 1e20; 1e-7 and 1e21 switch to an exponent, which
    // is not zero-padded.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {100.0, "100"},
        {-1.0, "-1"},
        {12.5, "12.5"},
        {(1.0 / 3.0) * 100, "33.33333333333333"},
        {0.1, "0.1"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {123456789.125, "123456789.125"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatDouble(value), text) << value;
    // JSON has no notation for NaN or infinity, so both are written as 0.
    EXPECT_EQ(formatDouble(std::nan("")), "0");
    EXPECT_EQ(formatDouble(std::numeric_limits<double>::infinity()), "0");
}

TEST(JsonEncode, DoublesReadBack) {
    // The list includes the smallest subnormal and the largest finite double. None is zero, so a
    // failed from_chars, which leaves back at 0, also fails the exact comparison.
    for (double v : {0.1, 2.0 / 3.0, 99.99999999999999, 1e-300, 5e-324, 1.7976931348623157e308}) {
        const std::string text = formatDouble(v);
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, v) << text;
    }
}

TEST(JsonEncode, ObjectInFieldOrderWithEscapes) {
    ObjectEncoder e;
    // Members keep call order, an empty optionalField leaves no member at all, and raw inserts its
    // text unquoted.
    e.field("z", "a\"b\\c\n\x01")
        .field("a", std::int64_t{-42})
        .field("m", true)
        .optionalField("skipped", "")
        .optionalField("kept", "x")
        .raw("nested", "{}");
    EXPECT_EQ(e.str(), R"({"z":"a\"b\\c\n\u0001","a":-42,"m":true,"kept":"x","nested":{}})");
    EXPECT_EQ(e.line(), e.str() + "\n");
    EXPECT_EQ(ObjectEncoder().str(), "{}");

    boost::json::value back;
    ASSERT_FALSE(parseFirst(e.str(), back));
    EXPECT_EQ(back.at("z").as_string(), "a\"b\\c\n\x01");
}

}  // namespace
}  // namespace tolvane::json
