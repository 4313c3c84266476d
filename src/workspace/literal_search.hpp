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
    // `from` (when `from` <= haystack.size()).
    size_t find(std::string_view haystack, size_t from = 0) const;

    const std::string& needle() const { return needle_; }

private:
    std::string needle_;
    size_t rare_index_ = 0;  // where in the needle its least common byte sits
};

}  // namespace kva
