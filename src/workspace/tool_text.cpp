/*
 * Shapes UTF-8 text without splitting characters. complete_utf8_prefix and char_boundary_at_most
 * find cut points by stepping over continuation bytes, and cut_to_limit cuts there and appends the
 * marker. unicode_lower lower-cases pure ASCII in place; other text goes through a per-thread ICU
 * case map, and the text comes back unchanged when ICU cannot be used.
 */
#include "workspace/tool_text.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

namespace kva {
namespace {

// This thread's case map, opened on first use and closed when the thread
// ends; nullptr when it cannot be opened.
UCaseMap* thread_case_map() {
    thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(nullptr, &ucasemap_close);
    if (!map) {
        UErrorCode status = U_ZERO_ERROR;
        map.reset(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
        if (U_FAILURE(status)) map.reset();
    }
    return map.get();
}

}  // namespace

size_t complete_utf8_prefix(std::string_view bytes) {
    // A UTF-8 sequence has at most four bytes, so only the last three can begin one still
    // unfinished.
    size_t floor = bytes.size() >= 3 ? bytes.size() - 3 : 0;
    for (size_t at = bytes.size(); at > floor;) {
        --at;
        if (is_utf8_continuation(bytes[at])) continue;
        // Example: "a\xE2\x82" stops at the lead byte at 1, which needs 3 bytes but has 2, so the
        // answer is 1.
        return utf8_sequence_size(static_cast<unsigned char>(bytes[at])) > bytes.size() - at ? at : bytes.size();
    }
    return bytes.size();
}

size_t char_boundary_at_most(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t end = limit;
    while (end > 0 && is_utf8_continuation(text[end])) --end;
    return end;
}

std::string cut_to_limit(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    text.resize(char_boundary_at_most(text, limit));
    text += truncation_marker;
    return text;
}

std::string unicode_lower(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    UCaseMap* map = thread_case_map();
    if (!map) return std::string(text);
    // Sixteen spare bytes cover most growth; on overflow ICU reports the length it needs, and the
    // second attempt uses exactly that.
    std::string lower(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, lower.data(), static_cast<int32_t>(lower.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.resize(static_cast<size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        lower.resize(static_cast<size_t>(n));
        return lower;
    }
    return std::string(text);
}

}  // namespace kva
