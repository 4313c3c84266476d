#pragma once
// The chunked transfer coding as the gateway takes it off, from a client's
// body or a model server's answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kva {

// A line of the framing (a chunk's size, or a trailer line) and the
// trailer's lines are refused past these: a chunk's size line is a few
// bytes, and without a bound a line that never ends would be held whole.
inline constexpr std::size_t max_chunk_line = 4096;
inline constexpr std::size_t max_trailer_lines = 100;

// The size a chunk's line (without its line end) announces: hex digits,
// then any extension after ";"; none when it announces none.
std::optional<std::uint64_t> chunk_size(std::string_view line);

}  // namespace kva
