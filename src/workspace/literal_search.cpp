#include "workspace/literal_search.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kva {
namespace {

// How common each byte is in source code (255: the most common, the space;
// 0: the rarest), ranked from a large body of C, C++, Python and JavaScript.
// clang-format off
constexpr unsigned char byte_rank[256] = {
      0,   1,   2,   3,   4,   5,   6,   7,   8, 201, 245,   9, 150, 153,  10,  11,
     12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,
    255, 165, 190, 211, 159, 163, 177, 188, 232, 233, 236, 168, 222, 214, 207, 219,
    216, 203, 195, 189, 185, 193, 184, 175, 181, 192, 199, 208, 186, 194, 187, 162,
    173, 229, 202, 227, 215, 240, 206, 210, 196, 228, 170, 197, 230, 212, 234, 224,
    226, 169, 225, 241, 235, 205, 200, 179, 204, 191, 167, 172, 178, 171, 160, 253,
    164, 246, 217, 244, 243, 254, 239, 221, 231, 249, 174, 220, 242, 223, 251, 247,
    238, 176, 248, 250, 252, 237, 213, 198, 209, 218, 180, 183, 166, 182, 161,  28,
    157, 135, 124, 118, 106, 120, 130, 125, 121,  92,  93,  94,  78,  79, 146,  80,
    110, 111, 112, 136, 148,  95, 102, 147, 142, 154,  83, 113, 152, 151, 114, 139,
    107, 128,  81, 126, 138,  84, 140,  97, 127, 155,  82,  98, 108,  99,  85,  86,
    122, 133, 141,  87, 115, 116, 145,  88, 134, 117, 109,  96, 132,  89, 123, 119,
     29,  30, 156, 149, 103, 104,  31,  32, 100,  33,  34,  35,  36,  37, 137, 144,
    131, 129,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,
     52, 143, 158,  53,  90,  54,  55,  56,  57,  58,  91,  59,  60,  61,  62, 101,
    105,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,
};
// clang-format on

// Past this many failed compares, when they come about as often as one per
// 16 bytes scanned, the text is one that defeats the candidate filter (runs
// of the needle's own bytes): the rest goes to memmem, linear at worst.
constexpr size_t misses_before_fallback = 64;

bool too_many_misses(size_t misses, size_t scanned) { return misses > misses_before_fallback && scanned < misses * 16; }

size_t offset_or_npos(const char* found, const char* begin) {
    return found ? static_cast<size_t>(found - begin) : std::string_view::npos;
}

#if defined(__x86_64__)
// One block of `width` candidate starts: a bit per start where both rare
// bytes are at their places.
struct pair_scan_sse2 {
    static constexpr size_t width = 16;
    __m128i first, second;
    pair_scan_sse2(char a, char b) : first(_mm_set1_epi8(a)), second(_mm_set1_epi8(b)) {}
    std::uint32_t mask(const char* p1, const char* p2) const {
        __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), first);
        __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p2)), second);
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(a, b)));
    }
};

struct pair_scan_avx2 {
    static constexpr size_t width = 32;
    __m256i first, second;
    __attribute__((target("avx2"))) pair_scan_avx2(char a, char b) : first(_mm256_set1_epi8(a)), second(_mm256_set1_epi8(b)) {}
    __attribute__((target("avx2"))) std::uint32_t mask(const char* p1, const char* p2) const {
        __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1)), first);
        __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2)), second);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(a, b)));
    }
};

// Where the candidate filter over [start, last] ended: at a match, at the
// tail too short for one more block (left to the caller), or where the text
// defeated the filter.
struct block_scan_end {
    const char* match = nullptr;
    const char* stopped = nullptr;
    bool defeated = false;
};

// Every start in a block is tested at once; the few that pass are compared
// whole.
template <class Scan>
__attribute__((always_inline)) inline block_scan_end pair_blocks(const Scan& scan, const std::string& needle, size_t rare1,
                                                                 size_t rare2, const char* start, const char* last) {
    const char* const from = start;
    size_t misses = 0;
    while (static_cast<size_t>(last - start) + 1 >= Scan::width) {
        std::uint32_t mask = scan.mask(start + rare1, start + rare2);
        while (mask != 0) {
            const char* candidate = start + __builtin_ctz(mask);
            if (std::memcmp(candidate, needle.data(), needle.size()) == 0) return {candidate, candidate, false};
            mask &= mask - 1;
            if (too_many_misses(++misses, static_cast<size_t>(candidate - from))) return {nullptr, candidate + 1, true};
        }
        start += Scan::width;
    }
    return {nullptr, start, false};
}

__attribute__((target("avx2"))) block_scan_end pair_blocks_avx2(const std::string& needle, size_t rare1, size_t rare2,
                                                                const char* start, const char* last) {
    return pair_blocks(pair_scan_avx2(needle[rare1], needle[rare2]), needle, rare1, rare2, start, last);
}

block_scan_end pair_blocks_sse2(const std::string& needle, size_t rare1, size_t rare2, const char* start, const char* last) {
    return pair_blocks(pair_scan_sse2(needle[rare1], needle[rare2]), needle, rare1, rare2, start, last);
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

literal_finder::literal_finder(std::string_view needle) : needle_(needle) {
    auto rank = [&](size_t i) { return byte_rank[static_cast<unsigned char>(needle_[i])]; };
    for (size_t i = 1; i < needle_.size(); ++i)
        if (rank(i) < rank(rare1_)) rare1_ = i;
    // The second place prefers another byte value: the pair then filters more.
    rare2_ = rare1_;
    for (size_t i = 0; i < needle_.size(); ++i) {
        if (i == rare1_) continue;
        bool other_value = needle_[i] != needle_[rare1_];
        bool best_other = rare2_ != rare1_ && needle_[rare2_] != needle_[rare1_];
        if (rare2_ == rare1_ || (other_value && !best_other) || (other_value == best_other && rank(i) < rank(rare2_))) rare2_ = i;
    }
}

size_t literal_finder::find(std::string_view haystack, size_t from) const {
    const size_t n = needle_.size();
    if (from > haystack.size()) return std::string_view::npos;
    if (n == 0) return from;
    if (haystack.size() - from < n) return std::string_view::npos;
    const char* const begin = haystack.data();
    const char* const end = begin + haystack.size();
    if (n == 1) return offset_or_npos(static_cast<const char*>(std::memchr(begin + from, needle_[0], end - begin - from)), begin);
    return find_from_pair(begin, begin + from, end);
}

size_t literal_finder::find_from_pair(const char* begin, const char* start, const char* end) const {
    const size_t n = needle_.size();
    const char* const last = end - n;  // the last place a match can start
#if defined(__x86_64__)
    block_scan_end blocks = has_avx2 ? pair_blocks_avx2(needle_, rare1_, rare2_, start, last)
                                     : pair_blocks_sse2(needle_, rare1_, rare2_, start, last);
    if (blocks.match) return static_cast<size_t>(blocks.match - begin);
    if (blocks.defeated)
        return offset_or_npos(static_cast<const char*>(::memmem(blocks.stopped, end - blocks.stopped, needle_.data(), n)), begin);
    start = blocks.stopped;
#endif
    // The tail (or every place, without vector instructions): memchr on the
    // rarest byte finds candidates, memmem takes over when they keep failing.
    const char rare = needle_[rare1_];
    const char* const from = start;
    size_t misses = 0;
    while (start <= last) {
        const char* hit = static_cast<const char*>(std::memchr(start + rare1_, rare, static_cast<size_t>(last - start) + 1));
        if (!hit) return std::string_view::npos;
        const char* candidate = hit - rare1_;
        if (std::memcmp(candidate, needle_.data(), n) == 0) return static_cast<size_t>(candidate - begin);
        start = candidate + 1;
        if (too_many_misses(++misses, static_cast<size_t>(start - from)))
            return offset_or_npos(static_cast<const char*>(::memmem(start, end - start, needle_.data(), n)), begin);
    }
    return std::string_view::npos;
}

}  // namespace kva
