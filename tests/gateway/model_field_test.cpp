/*
 * Tests how the gateway finds the requested model's name in a request body. `requested_model_name`
 * must return the top-level string member "model", or "" in every other case, and it is checked
 * against a full `parse_json_body` on many malformed bodies. `model_name_in_arriving_body` reads
 * through a `more(n)` callback that reports how many bytes have arrived. It reports the first
 * "model" string it meets through a second callback, and it must give the same verdict as
 * `model_name_in_body` however the bytes are split. That verdict is empty for text that is not
 * UTF-8, "" for text that is no JSON object, and the name otherwise.
 */
#include "gateway/model_field.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"

namespace kva {
namespace {

TEST(GatewayLookup, ModelNameIsTheBodysStringMemberModel) {
    struct name_case {
        std::string body;
        std::string name;
    } cases[] = {
        {R"({"model":"m","messages":[]})", "m"},
        {" \n{ \"model\" : \"a b\" }\n", "a b"},
        {R"({"model":"\u00e9"})", "\xC3\xA9"},
        {R"({"model":7})", ""},
        {R"({"model":null})", ""},
        {R"({"messages":[]})", ""},
        {R"(["model"])", ""},
        {R"("model")", ""},
        {"not json", ""},
        {"", ""},
        {R"({"model":"m"} trailing)", ""},
        {"\xEF\xBB\xBF{\"model\":\"m\"}", ""},  // a byte-order mark is not JSON
    };
    for (const auto& c : cases) {
        // The body is printed with any failure, so the failing case can be told apart.
        SCOPED_TRACE(c.body);
        EXPECT_EQ(requested_model_name(c.body), c.name);
    }
}

// The name is found without building the body's value; it must agree with
// a full parse on every body, including the ones a scanner gets wrong.
TEST(GatewayLookup, ModelNameAgreesWithAFullParse) {
    // nested(d) is d opening brackets and then d closing ones, so nested(3) is "[[[]]]"; the
    // depths 127 to 129 sit on either side of a depth where a parser may stop, and the expected
    // verdict comes from the parse, not from a fixed number.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The std::string(pointer, length) forms keep the NUL bytes that a plain literal would end at:
    // std::string("{\"model\":\"m\"}\0", 14) is the 13 visible bytes plus one NUL.
    std::string cases[] = {
        R"({"model":"a","model":"b"})",
        R"({"model":"a","model":7})",
        R"({"model":7,"model":"b"})",
        R"({"mod\u0065l":"escaped key"})",
        R"({"x":{"model":"inner"}})",
        R"({"model":"\u00e9\ud83d\ude00\n\"\\\/"})",
        R"({"model":"m","x":)" + nested(127) + "}",
        R"({"model":"m","x":)" + nested(128) + "}",
        nested(128),
        nested(129),
        R"({"model":"m","x":1e400})",
        R"({"model":"m","x":-1e400})",
        R"({"model":"m","x":1e-400})",
        R"({"model":"m","x":123456789012345678901234567890})",
        R"({"model":"m","x":-9223372036854775809})",
        R"({"model":"m","x":"\ud800"})",
        R"({"model":"m","x":"\udc00"})",
        R"({"model":"m","x":"\ud800\u0041"})",
        R"({"model":"m","x":"\u00"})",
        R"({"model":"m","x":"\x"})",
        "{\"model\":\"m\",\"x\":\"\t\"}",
        R"({"model":"a\u0000b"})",
        R"({"model":"m","x":01})",
        R"({"model":"m","x":-})",
        R"({"model":"m","x":1.})",
        R"({"model":"m","x":.5})",
        R"({"model":"m","x":1e})",
        R"({"model":"m","x":-0.5E+3})",
        R"({"model":"m",})",
        R"({"model":"m","x":[1,]})",
        R"({"model":"m","x":[true,false,null]})",
        R"({"model":"m","x":tru})",
        R"({"model":"m","x":nulll})",
        R"({"model":"m" "x":1})",
        R"({"model" "m"})",
        R"({"model":"m"}})",
        R"({"model":"m"})"
        "\n\t\r ",
        R"({"model":"m")",
        R"({"model":"m)",
        R"({"":1,"model":"m"})",
        R"({"model":"m","x":"caf)"
        "\xC3\xA9"
        R"("})",
        R"({"model":")" + std::string(100, 'x') + R"("})",
        R"({")" + std::string(100, 'k') + R"(":1,"model":"m"})",
        std::string("{\"model\":\"m\"}\0", 14),
        std::string("{\"model\":\"m\"}\0junk", 18),
        std::string("{\"model\":\"m\"\0}", 14),
        "[]",
        "{}",
        " 1 ",
        "",
    };
    for (const auto& body : cases) {
        // Traces are cut to 120 bytes plus "...", so the 100-byte names and the deep nestings do
        // not flood the output.
        SCOPED_TRACE(body.size() > 120 ? body.substr(0, 120) + "..." : body);
        std::string expected;
        // A body that does not parse, is not an object, or has a model member that is not a string
        // leaves expected as "". For duplicate keys, the expected name is whichever value the
        // parser keeps.
        if (auto value = parse_json_body(body); value && value->is_object()) {
            auto it = value->find("model");
            if (it != value->end() && it->is_string()) expected = it->get<std::string>();
        }
        EXPECT_EQ(requested_model_name(body), expected);
    }
}

// A body read while it arrives gets the same verdict however its bytes come.
TEST(GatewayLookup, AnArrivingBodysModelNameIsTheSameInAnyPieces) {
    // These bodies include a cut multi-byte sequence, a stray 0xFF byte, a NUL followed by 0xFF, a
    // byte-order mark and an unclosed object, so a split can fall inside a character or past the
    // JSON's end.
    std::string cases[] = {
        R"({"model":"m","messages":[]})",
        R"({"messages":["caf)"
        "\xC3\xA9"
        R"("],"model":"m"})",
        R"({"model":"a","model":"b"})",
        R"({"model":"m","x":")"
        "\xE2\x82"
        R"("})",
        R"({"model":"m","x":")"
        "\xFF"
        R"("})",
        R"({"model":"m","x":"\ud83d\ude00","y":[true,null,-1.5e3]})",
        std::string("{\"model\":\"m\"}\0\xFF", 15),
        "\xEF\xBB\xBF{\"model\":\"m\"}",
        R"({"model":"m")",
        "not json \xFF",
        "",
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(body);
        // Pieces range from one byte to 4096, which is more than any of these bodies, so each body
        // arrives in many splits and also all at once.
        for (std::size_t piece : {1, 2, 3, 5, 16, 4096}) {
            SCOPED_TRACE(piece);
            std::size_t arrived = 0;
            std::optional<std::string> first;
            // more(n) advances arrived in whole pieces until it reaches n or the body's end, then
            // returns it. With pieces of 3, more(5) returns 6 on a body of 6 or more bytes.
            auto more = [&](std::size_t n) {
                while (arrived < std::min(n, body.size())) arrived = std::min(body.size(), arrived + piece);
                return arrived;
            };
            auto name = model_name_in_arriving_body(body, more, [&](const std::string& m) { first = m; });
            EXPECT_EQ(name, model_name_in_body(body));
            // A body with no name reported has no first name to check.
            if (!first) continue;
            // The 9 is the length of "model":" so the first name runs from there to the next
            // quote; for {"model":"a","model":"b"} it must be "a".
            std::size_t at = body.find(R"("model":")") + 9;
            EXPECT_EQ(*first, body.substr(at, body.find('"', at) - at)) << "not the first one";
        }
    }
}

// Long strings are passed many bytes at a time: a byte that ends a plain
// run is found wherever it falls, whole or in pieces.
TEST(GatewayLookup, AStringsSpecialBytesCountWhereverTheyFall) {
    // The specials include a quote that ends the string, escapes, control bytes, 0x7F, and
    // multi-byte sequences, some of them valid UTF-8 and some not.
    const char* specials[] = {"\"",       "\\n",          "\\",   "\x01", "\x1F",        "\x7F",
                              "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\xC3", "\xED\xA0\x80"};
    for (const char* special : specials) {
        // Prefixes of 0 to 140 plain bytes put the special byte at each of 141 offsets in the
        // string, with 70 plain bytes after it.
        for (std::size_t offset = 0; offset <= 140; ++offset) {
            std::string body = R"({"x":")" + std::string(offset, 'a') + special + std::string(70, 'b') + R"(","model":"m"})";
            SCOPED_TRACE(testing::Message() << "special " << testing::PrintToString(std::string(special)) << " at " << offset);
            // "" for a text that is no JSON, nothing for one that is not UTF-8.
            std::optional<std::string> expected;
            // Since the only model member is "m", a body that parses as an object must yield "m";
            // otherwise valid UTF-8 gives "" and invalid UTF-8 leaves the optional empty.
            if (auto value = parse_json_body(body); value && value->is_object()) expected = "m";
            else if (is_valid_utf8(body)) expected = "";
            EXPECT_EQ(model_name_in_body(body), expected);
            // Pieces of 1, 13 and 64 bytes put the splits at different places relative to the
            // special byte.
            for (std::size_t piece : {1, 13, 64}) {
                std::size_t arrived = 0;
                auto more = [&](std::size_t n) {
                    while (arrived < std::min(n, body.size())) arrived = std::min(body.size(), arrived + piece);
                    return arrived;
                };
                // nullptr is passed for the first-name callback, so that callback is not required.
                EXPECT_EQ(model_name_in_arriving_body(body, more, nullptr), expected) << "in pieces of " << piece;
            }
        }
    }
}

}  // namespace
}  // namespace kva
