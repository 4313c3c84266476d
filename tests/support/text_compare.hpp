#pragma once
// Comparing large texts (a megabyte of command output, a streamed body):
// sizes and hashes decide, and a difference is reported as where it starts
// with a short excerpt of each side, never as a diff of the whole texts
// (which grows with the square of their length).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kva::test {

// `text` around `at` (`width` bytes each side), with control bytes escaped.
inline std::string excerpt(std::string_view text, std::size_t at, std::size_t width = 40) {
    std::size_t from = at > width ? at - width : 0;
    std::string out = from > 0 ? "..." : "";
    for (char c : text.substr(from, 2 * width)) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20) out += "\\x" + std::to_string(static_cast<unsigned char>(c));
        else out += c;
    }
    if (from + 2 * width < text.size()) out += "...";
    return out;
}

inline ::testing::AssertionResult same_text(std::string_view actual, std::string_view expected) {
    std::hash<std::string_view> hash;
    if (actual.size() == expected.size() && hash(actual) == hash(expected)) return ::testing::AssertionSuccess();
    auto a = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first;
    std::size_t at = static_cast<std::size_t>(a - actual.begin());
    std::size_t line = 1 + static_cast<std::size_t>(std::count(actual.begin(), a, '\n'));
    return ::testing::AssertionFailure() << "texts differ: " << actual.size() << " bytes (hash " << hash(actual) << ") where "
                                         << expected.size() << " (hash " << hash(expected)
                                         << ") were expected; first difference at byte " << at << ", line " << line
                                         << "\n  actual:   " << excerpt(actual, at) << "\n  expected: " << excerpt(expected, at);
}

}  // namespace kva::test
