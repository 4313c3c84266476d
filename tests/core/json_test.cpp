/*
 * Checks the JSON helpers that the stores build on. It covers lossy UTF-8 repair and strict
 * parsing, which refuses repeated keys, a leading byte-order mark, trailing values and invalid
 * UTF-8. It also covers typed integer reads with exact error texts, and repeated-key checks that
 * apply only to a record's own field keys. Each test runs table cases through one helper and
 * compares the answer or the error text exactly.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace kva {
namespace {

TEST(Json, LossyUtf8ReplacesEachBrokenSequence) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short: one replacement
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // two stray continuations
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // The second expectation ties the two helpers together: for every case, a text counts as valid
    // just when the lossy repair leaves it unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Json, StrictParseRefusesWhatTheLenientReaderAccepts) {
    EXPECT_TRUE(parse_json_strict(R"({"a": {"b": 1}, "b": 2})"));
    EXPECT_FALSE(parse_json_strict(R"({"a": 1, "a": 1})"));
    // A repeated key two levels down inside an array still fails, so with no record given the
    // check reaches every object. The same key in different objects, as in the first line, passes.
    EXPECT_FALSE(parse_json_strict(R"([{"a": 1}, {"x": {"a": 1, "a": 2}}])"));
    EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(parse_json_strict("{} {}"));
    EXPECT_FALSE(parse_json_strict(""));
}

TEST(Json, StrictParseRefusesInvalidUtf8WithTheStoredRecordsText) {
    const std::string not_utf8 = "stream did not contain valid UTF-8";
    // The last text starts with a byte-order mark yet reports the UTF-8 error. This shows the
    // encoding check runs first, and the mark's own message appears only for valid text.
    for (std::string_view text : {"{\"a\": \"\xFF\"}", "[\"\xE2\x82\"]", "\xFF{}", "\xEF\xBB\xBF{\"\xED\xA0\x80\": 1}"}) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), not_utf8) << text;
        EXPECT_EQ(check_utf8(text).error(), not_utf8) << text;
    }
    EXPECT_TRUE(check_utf8("caf\xC3\xA9"));
    EXPECT_EQ(parse_json_strict("\xEF\xBB\xBF{}").error(), "byte-order mark before the value");
}

TEST(Json, IntegersAreReadOnlyWhenPlainAndInRange) {
    const struct {
        const char* text;
        result<std::int64_t> as_u16, as_i32;
    } cases[] = {
        {"0", 0, 0},
        {"65535", 65535, 65535},
        {"65536", fail("invalid value: integer `65536`, expected u16"), 65536},
        {"-1", fail("invalid value: integer `-1`, expected u16"), -1},
        {"-2147483649", fail("invalid value: integer `-2147483649`, expected u16"),
         fail("invalid value: integer `-2147483649`, expected i32")},
        {"18446744073709551615", fail("invalid value: integer `18446744073709551615`, expected u16"),
         fail("invalid value: integer `18446744073709551615`, expected i32")},
        {"8.0", fail("invalid type: floating point `8.0`, expected u16"),
         fail("invalid type: floating point `8.0`, expected i32")},
        {"\"8\"", fail("invalid type: string \"8\", expected u16"), fail("invalid type: string \"8\", expected i32")},
    };
    for (const auto& c : cases) {
        json value = json::parse(c.text);
        // Turns each typed read into one shared 64-bit result, so a single case row can hold the
        // expected value or error for both widths.
        auto widen = [](auto read) -> result<std::int64_t> {
            if (!read) return fail(read.error());
            return *read;
        };
        EXPECT_EQ(widen(read_json_integer<std::uint16_t>(value, "u16")), c.as_u16) << c.text;
        EXPECT_EQ(widen(read_json_integer<std::int32_t>(value, "i32")), c.as_i32) << c.text;
    }
    // The top of the unsigned 64-bit range reads back whole, while the same text fails for both
    // narrower types in the table.
    EXPECT_EQ(read_json_integer<std::uint64_t>(json::parse("18446744073709551615"), "u64"), UINT64_MAX);
}

// Field predicate for the record cases: only the keys a and b count as the record's fields.
bool is_ab(std::string_view key) { return key == "a" || key == "b"; }

TEST(Json, OnlyTheRecordsFieldKeysMayNotRepeat) {
    // The cases below show what the first number selects. With 1 the top-level object is the
    // record. With 2 the objects inside the top-level array are the records, and deeper objects
    // are not.
    const json_record_keys top{1, is_ab}, inner{2, is_ab};
    const struct {
        const char* text;
        json_record_keys record;
        bool valid;
    } cases[] = {
        {R"({"a": 1, "a": 2})", top, false},
        {R"({"b": 1, "x": 0, "b": 1})", top, false},
        {R"({"x": 1, "x": 2, "a": 3})", top, true},
        {R"({"a": {"a": 1, "a": 2}})", top, true},
        {R"([{"a": 1, "a": 2}])", top, true},
        {R"([{"a": 1}, {"b": 1, "b": 2}])", inner, false},
        {R"([{"a": {"b": 1, "b": 2}}])", inner, true},
        {R"({"a": 1, "a": 2})", inner, true},
        {R"({"a": {"b": 1}, "c": {"b": 1}})", {}, true},  // one key per object
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json_strict(c.text, c.record).has_value(), c.valid) << c.text;
    // Outside the record's fields a repeated key is accepted, and the later value is kept, as the
    // read of x.k shows.
    auto last_counts = parse_json_strict(R"({"a": 1, "x": {"k": 1, "k": 2}})", top);
    ASSERT_TRUE(last_counts);
    EXPECT_EQ((*last_counts)["x"]["k"], 2);
}

}  // namespace
}  // namespace kva
