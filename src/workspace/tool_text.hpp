#pragma once
// Text shaping shared by the agent's tools, git and the terminals: cutting an
// answer to its limit on a character boundary, trimming Unicode white space,
// Unicode lower-casing.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"  // trim_unicode_space and the UTF-8 helpers

namespace kva {

// Put after a text that was cut: a line feed, then "…[truncated]" (15 bytes).
inline constexpr std::string_view truncation_marker = "\n\u2026[truncated]";

// The longest prefix length of UTF-8 `text` that holds at most `limit` bytes
// and ends on a character boundary.
size_t char_boundary_at_most(std::string_view text, size_t limit);

// Where the last complete UTF-8 character of `bytes` ends: the size without
// a character that its last bytes begin but do not finish (such a tail waits
// for the bytes that follow). Bytes that cannot begin a character count as
// complete; judging them is left to the validator.
size_t complete_utf8_prefix(std::string_view bytes);

// `text` when it holds at most `limit` bytes; otherwise its longest prefix of
// at most `limit` bytes that ends on a character boundary, and the marker.
std::string cut_to_limit(std::string text, size_t limit);

// Full Unicode lower-casing of UTF-8 text (ASCII without a detour).
std::string unicode_lower(std::string_view text);

}  // namespace kva
