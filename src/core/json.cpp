/*
 * Parses JSON text in two ways and turns values into error texts. The strict parse refuses a
 * byte-order mark and repeated keys in chosen records; the body parse caps how deep containers
 * nest. Both hook the reader's per-event callback, and any parse exception becomes a failure
 * carrying the reader's message. The UTF-8 validator and the lossy converter both step through
 * text with utf8_sequence_length, which also reports how many bytes a bad sequence spans.
 */
#include "core/json.hpp"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "core/text.hpp"

namespace kva {

result<json> parse_json_strict(std::string_view text, json_record_keys record) {
    KVA_CHECK(check_utf8(text));
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the value");
    // The reader itself would skip a BOM and keep the last of two equal keys;
    // a repeated field key must make the document invalid, so the keys of
    // each record are checked as they come. Objects that are no record get
    // an empty set and cost nothing more.
    std::vector<std::set<std::string, std::less<>>> keys_per_object;
    bool duplicate = false;
    // A key counts when it sits at record.depth (any depth when that is 0) and, if is_field is
    // set, is one of its fields.
    auto counts = [&](int depth, const std::string& key) {
        return (record.depth == 0 || depth == record.depth) && (!record.is_field || record.is_field(key));
    };
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            // One set per open object, pushed here and popped at its end, so a nested object's
            // keys never mix with its parent's.
            case json::parse_event_t::object_start: keys_per_object.emplace_back(); break;
            case json::parse_event_t::object_end: keys_per_object.pop_back(); break;
            case json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                // insert answering false means this object has already seen the key.
                if (counts(depth, key) && !keys_per_object.back().insert(key).second) duplicate = true;
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), watch, true, false);
        // Checked only after the whole text parsed, so a syntax error's message takes precedence
        // over a duplicate.
        if (duplicate) return fail("duplicate key in object");
        return value;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

result<json> parse_json_body(std::string_view text) {
    struct too_deep {};
    auto watch = [](int depth, json::parse_event_t event, json&) {
        // too_deep is no std::exception, so the first catch below is the only one that takes it
        // and the message stays fixed.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= 128)
            throw too_deep{};
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), watch, true, false);
    } catch (const too_deep&) {
        return fail("recursion limit exceeded");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

static std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        // to_compact quotes the string, e.g. "string \"x\"".
        case json::value_t::string: return "string " + to_compact(value);
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + to_compact(value) + "`";
        case json::value_t::number_float: return "floating point `" + to_compact(value) + "`";
        case json::value_t::object: return "map";
        case json::value_t::array: return "sequence";
        default: return "value";
    }
}

// For 5 and "a string" this gives "invalid type: integer `5`, expected a string".
std::string json_type_mismatch(const json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

result<std::string> read_json_string(const json& value) {
    if (!value.is_string()) return fail(json_type_mismatch(value, "a string"));
    return value.get<std::string>();
}

// With the replace handler, invalid UTF-8 inside strings is written as U+FFFD instead of throwing.
std::string to_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string to_compact(const ordered_json& value) { return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

size_t utf8_sequence_length(std::string_view s, size_t i, size_t* prefix) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (prefix) *prefix = 1;
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 encode past U+10FFFF.
    if (c < 0xC2 || c > 0xF4) return 0;  // a continuation, an overlong lead, or beyond U+10FFFF
    size_t len = utf8_sequence_size(c);
    // The second byte's range excludes overlong forms and surrogates.
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    for (size_t k = 1; k < len; ++k) {
        unsigned char want_lo = k == 1 ? lo : 0x80, want_hi = k == 1 ? hi : 0xBF;
        // Running past the end fails like a bad byte. For "\xE2\x82" at the end, k reaches 2, so
        // prefix is 2.
        if (i + k >= s.size() || byte(i + k) < want_lo || byte(i + k) > want_hi) {
            if (prefix) *prefix = k;
            return 0;
        }
    }
    return len;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, the bulk of a JSON text, are passed eight bytes at a time.
        if (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // Every byte with its high bit clear means all eight are ASCII; otherwise the next
            // single sequence is checked.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

status check_utf8(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
    return {};
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 1;
        size_t n = utf8_sequence_length(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips the whole invalid prefix at once, so "\xE2\x82" gives one U+FFFD, not two.
            i += bad;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::optional<std::uint64_t> json_member_count(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A negative integer, a float or any other type gives no count.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
}

}  // namespace kva
