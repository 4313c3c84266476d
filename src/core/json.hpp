#pragma once
// JSON values are nlohmann's ordered variant where member order is written
// as declared, and the plain (key-sorted) variant where objects are built
// dynamically and written in ascending key order.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace kva {

using json = nlohmann::json;                  // objects keep ascending key order
using ordered_json = nlohmann::ordered_json;  // objects keep insertion order

// The keys a reader declares for the records of a document: a record object
// that names one of them twice makes the document invalid. Records are the
// objects whose members sit at `depth` (1: the members of the top value, 2:
// the members of the values inside it). Any other repeated key is taken as
// the page's own reader takes it: the last one counts.
struct json_record_keys {
    int depth = 0;                                     // 0: every object, every key
    bool (*is_field)(std::string_view key) = nullptr;  // nullptr: every key
};

// Parses a whole document strictly, as the stored records (settings,
// projects, sessions) are read: valid UTF-8 only (checked first, failing with
// check_utf8's text), no byte-order mark, no text after the value, and no
// record that names a field key twice (by default, no object at all that
// names a key twice).
result<json> parse_json_strict(std::string_view text, json_record_keys record = {});

// Fails with "stream did not contain valid UTF-8" unless `bytes` is valid
// UTF-8: the one text for a stored record or a file read as text.
status check_utf8(std::string_view bytes);

// Parses a whole document as the peers' JSON readers take it: one value,
// nesting at most 128 deep, only white space after it, a repeated key's last
// value kept. For bodies from other programs (an answer, a manifest); the
// error is the reader's message.
result<json> parse_json_body(std::string_view text);

// The reader's description of a value that is not of the wanted kind,
// e.g. "invalid type: string \"x\", expected a boolean".
std::string json_type_mismatch(const json& value, std::string_view expected);

// The text of a JSON string, or the reader's mismatch description.
result<std::string> read_json_string(const json& value);

// A plain JSON integer that `Int` can hold (8192.0 and 1e3 are numbers of
// another kind). Otherwise "invalid value: integer `N`, expected <expected>"
// or the reader's mismatch description; `expected` names the kind ("u16").
template <class Int>
result<Int> read_json_integer(const json& value, const char* expected) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (std::in_range<Int>(u)) return static_cast<Int>(u);
        return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + expected);
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (std::in_range<Int>(i)) return static_cast<Int>(i);
        return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + expected);
    }
    return fail(json_type_mismatch(value, expected));
}

// An object's member that is a whole number of zero or more (a size, a
// count), or none when the value is no object, lacks the member or holds
// anything else.
std::optional<std::uint64_t> json_member_count(const json& object, const char* key);

// Compact text of a value (U+FFFD in place of invalid UTF-8, never throws).
std::string to_compact(const json& value);
std::string to_compact(const ordered_json& value);

// Turns bytes that may not be valid UTF-8 into text, with U+FFFD in place of
// each invalid sequence.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Checks the UTF-8 sequence at s[i]. Answers its length when it is whole and
// valid; otherwise 0, with `prefix` set to how many bytes form the longest
// start of a valid sequence there (at least 1): that run is one U+FFFD.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* prefix = nullptr);

}  // namespace kva
