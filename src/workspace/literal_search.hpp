#pragma once
// Finding a literal byte string in a buffer, fast: the search tool scans
// every text file of a workspace for one, so this is the agent's hot path.
#include <cstddef>
#include <string>
#include <string_view>

namespace kva {

class literal_finder {
public:
    explicit literal_finder(std::string_view needle);

    // The first position at or after `from` where the needle starts in
    // `haystack`, or std::string_view::npos. The empty needle is found at
    // `from` (when `from` <= haystack.size()). Safe to call from several
    // threads at once.
    size_t find(std::string_view haystack, size_t from = 0) const;

    const std::string& needle() const { return needle_; }

private:
    size_t find_from_pair(const char* begin, const char* start, const char* end) const;

    std::string needle_;
    // Where in the needle its two least common bytes sit (equal for a
    // needle of one byte): candidates are the places where both are found.
    size_t rare1_ = 0, rare2_ = 0;
};

}  // namespace kva
