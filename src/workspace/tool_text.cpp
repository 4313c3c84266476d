#include "workspace/tool_text.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

namespace kva {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes a UTF-8 sequence takes by its first byte (1 for anything else).
size_t utf8_sequence_size(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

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

// The UTF-8 forms of the White_Space characters above ASCII.
constexpr std::string_view wide_spaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the white-space character that `text` starts (ends) with, or 0.
size_t leading_space(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.front())) return 1;
    for (std::string_view space : wide_spaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

size_t trailing_space(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.back())) return 1;
    for (std::string_view space : wide_spaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

}  // namespace

size_t complete_utf8_prefix(std::string_view bytes) {
    size_t floor = bytes.size() >= 3 ? bytes.size() - 3 : 0;
    for (size_t at = bytes.size(); at > floor;) {
        --at;
        if (is_continuation(bytes[at])) continue;
        return utf8_sequence_size(static_cast<unsigned char>(bytes[at])) > bytes.size() - at ? at : bytes.size();
    }
    return bytes.size();
}

size_t char_boundary_at_most(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t end = limit;
    while (end > 0 && is_continuation(text[end])) --end;
    return end;
}

std::string cut_to_limit(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    text.resize(char_boundary_at_most(text, limit));
    text += truncation_marker;
    return text;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (size_t n = leading_space(text)) text.remove_prefix(n);
    return trim_unicode_space_end(text);
}

std::string_view trim_unicode_space_end(std::string_view text) {
    while (size_t n = trailing_space(text)) text.remove_suffix(n);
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
