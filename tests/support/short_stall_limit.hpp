#pragma once
// Shortens the process-wide HTTP client's stall limit for one test, so a
// stalled transfer fails in about a second rather than a minute.
#include <chrono>

#include "core/http_client.hpp"

namespace kva::test {

struct short_stall_limit {
    explicit short_stall_limit(std::chrono::seconds limit = std::chrono::seconds(1)) {
        http_agent().set_stall_limit(limit);
    }
    ~short_stall_limit() { http_agent().set_stall_limit(http_default_stall_limit); }
    short_stall_limit(const short_stall_limit&) = delete;
    short_stall_limit& operator=(const short_stall_limit&) = delete;
};

}  // namespace kva::test
