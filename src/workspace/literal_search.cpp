#include "workspace/literal_search.hpp"

#include <cstring>

namespace kva {
namespace {

// A rough rank of how common a byte is in source code and prose (higher is
// more common). memchr looks for the needle's rarest byte, so candidates that
// need a full compare stay few.
int commonness(unsigned char c) {
    static constexpr std::string_view very_common = " \n\teationsrlhd";
    static constexpr std::string_view common = "cumpfgwybvk_.,;()=\"'/:-{}0123456789";
    if (very_common.find(static_cast<char>(c)) != std::string_view::npos) return 3;
    if (common.find(static_cast<char>(c)) != std::string_view::npos) return 2;
    if (c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 1;
    return c < 0x20 ? 0 : 1;
}

}  // namespace

literal_finder::literal_finder(std::string_view needle) : needle_(needle) {
    int best = 4;
    for (size_t i = 0; i < needle_.size(); ++i) {
        int rank = commonness(static_cast<unsigned char>(needle_[i]));
        if (rank < best) {
            best = rank;
            rare_index_ = i;
        }
    }
}

size_t literal_finder::find(std::string_view haystack, size_t from) const {
    const size_t n = needle_.size();
    if (from > haystack.size()) return std::string_view::npos;
    if (n == 0) return from;
    if (haystack.size() - from < n) return std::string_view::npos;

    const char* const begin = haystack.data();
    const char* const last_start = begin + haystack.size() - n;  // last place a match can start
    const char rare = needle_[rare_index_];
    const char* start = begin + from;
    // memchr on the rare byte finds candidates at vector speed; a needle whose
    // rare byte is common in this text (many failed compares) goes on with
    // memmem, whose worst case stays linear.
    size_t misses = 0;
    while (start <= last_start) {
        const char* hit = static_cast<const char*>(
            std::memchr(start + rare_index_, rare, static_cast<size_t>(last_start - start) + 1));
        if (!hit) return std::string_view::npos;
        const char* candidate = hit - rare_index_;
        if (std::memcmp(candidate, needle_.data(), n) == 0) return static_cast<size_t>(candidate - begin);
        start = candidate + 1;
        if (++misses > 64 && static_cast<size_t>(start - begin - from) < misses * 16) {
            const void* found = ::memmem(start, static_cast<size_t>(begin + haystack.size() - start), needle_.data(), n);
            return found ? static_cast<size_t>(static_cast<const char*>(found) - begin) : std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

}  // namespace kva
