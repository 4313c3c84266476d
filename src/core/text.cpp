#include "core/text.hpp"

namespace kva {

std::uint64_t parse_decimal_u64(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace kva
