#pragma once
// Time limits of the native tests. A limit checks for a fault (a hang, a
// lockout) and sits about ten times above what a healthy run takes on a busy
// two-core machine; speeds are measured by the benchmarks under bench/.
// Sanitized builds run many times slower: scripts/sanitize sets
// KVA_TEST_TIME_SCALE for every suite (the end-to-end tests read it too) and
// each limit is stretched by it here.
#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace kva::test {

inline double time_scale() {
    const char* text = std::getenv("KVA_TEST_TIME_SCALE");
    return text ? std::max(1.0, std::atof(text)) : 1.0;
}

template <class Rep, class Period>
std::chrono::milliseconds time_limit(std::chrono::duration<Rep, Period> limit) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit * time_scale());
}

}  // namespace kva::test
