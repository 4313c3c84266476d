#pragma once
// Small text helpers shared across the program.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kva {

// A decimal number with an optional leading "+"; 0 for an empty text, any
// other character, or a value beyond 64 bits.
std::uint64_t parse_decimal_u64(std::string_view digits);

// ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view ascii_white = " \t\n\r\f\v";

// Without the characters of `chars` at the start / end / both ends.
std::string_view trim_ascii_start(std::string_view text, std::string_view chars = ascii_white);
std::string_view trim_ascii_end(std::string_view text, std::string_view chars = ascii_white);
std::string_view trim_ascii(std::string_view text, std::string_view chars = ascii_white);

// Without white space (Unicode's White_Space characters) at both ends / at
// the end. `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// The value of a hexadecimal digit (either case); -1 for any other character.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether two texts are equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether an HTTP header's value is plain text: tabs and printable ASCII
// only (a value with other bytes is treated as absent).
bool is_header_text(std::string_view value);

// Whether `c` continues a UTF-8 sequence (10xxxxxx).
inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes a UTF-8 sequence takes by its first byte: 2, 3 or 4 for a lead byte
// of that length, 1 for ASCII and for any byte that leads no sequence.
std::size_t utf8_sequence_size(unsigned char lead);

}  // namespace kva
