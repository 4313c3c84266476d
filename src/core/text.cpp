/*
 * Parses decimal numbers, trims ASCII or Unicode white space, and sorts bytes of header text and
 * UTF-8. Each trim answers a view into the caller's own text, so the result is valid only while
 * that text lives.
 */
#include "core/text.hpp"

#include <algorithm>

namespace kva {

std::uint64_t parse_decimal_u64(std::string_view digits) {
    // Only one "+" is taken: "+" alone becomes empty and answers 0, and "++1" fails on its second
    // plus.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Refuses any digit that would carry n*10+d past UINT64_MAX. For n = 1844674407370955161,
        // d = 5 passes (giving 18446744073709551615), while d = 6 answers 0.
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

std::string_view trim_ascii_start(std::string_view text, std::string_view chars) {
    std::size_t first = text.find_first_not_of(chars);
    // npos means the text is empty or made only of `chars`, so the empty view is the answer.
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_ascii_end(std::string_view text, std::string_view chars) {
    std::size_t last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view trim_ascii(std::string_view text, std::string_view chars) {
    return trim_ascii_end(trim_ascii_start(text, chars), chars);
}

std::size_t utf8_sequence_size(unsigned char lead) {
    // Bytes F8 to FF lead no sequence and fall through to 1. Continuation bytes 80 to BF stay
    // below C0 and answer 1 as well.
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

namespace {

// The UTF-8 forms of the White_Space characters above ASCII.
constexpr std::string_view wide_spaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Tab through carriage return are the consecutive bytes 09 to 0D, which covers tab, line feed,
// vertical tab, form feed and carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the white-space character that `text` ends with (`at_end`) or
// starts with, or 0.
std::size_t space_at(std::string_view text, bool at_end) {
    if (text.empty()) return 0;
    if (is_ascii_space(at_end ? text.back() : text.front())) return 1;
    for (std::string_view space : wide_spaces)
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (std::size_t n = space_at(text, false)) text.remove_prefix(n);
    return trim_unicode_space_end(text);
}

std::string_view trim_unicode_space_end(std::string_view text) {
    while (std::size_t n = space_at(text, true)) text.remove_suffix(n);
    return text;
}

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // DEL and every byte from 80 up are refused. An empty value passes, since all_of holds on
        // nothing.
        return b == '\t' || (b >= 0x20 && b < 0x7F);
    });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Only A to Z are folded; every other byte, including non-ASCII, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace kva
