#pragma once
// Small text helpers shared across the program.
#include <cstdint>
#include <string_view>

namespace kva {

// A decimal number with an optional leading "+"; 0 for an empty text, any
// other character, or a value beyond 64 bits.
std::uint64_t parse_decimal_u64(std::string_view digits);

}  // namespace kva
