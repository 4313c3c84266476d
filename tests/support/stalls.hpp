#pragma once
// Stalled transfers in tests: a shorter stall limit for the process-wide
// HTTP client, so a stall fails in about a second rather than a minute, and
// a stand-in reply that sends part of its body and then nothing.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/http_client.hpp"
#include "support/stand_in_server.hpp"

namespace kva::test {

struct short_stall_limit {
    explicit short_stall_limit(std::chrono::seconds limit = std::chrono::seconds(1)) { http_agent().set_stall_limit(limit); }
    ~short_stall_limit() { http_agent().set_stall_limit(http_default_stall_limit); }
    short_stall_limit(const short_stall_limit&) = delete;
    short_stall_limit& operator=(const short_stall_limit&) = delete;
};

// Announces `announced` bytes, sends `first` and then holds the connection
// open and silent until `server` stops.
inline stand_in_reply part_then_silence(const stand_in_server& server, std::string first, std::uint64_t announced) {
    stand_in_reply reply;
    reply.content_type = "application/octet-stream";
    reply.announced_length = announced;
    reply.stream = [&server, first = std::move(first)](const body_writer& write) {
        write(first);
        server.wait_for_stop(std::chrono::seconds(60));
        return false;
    };
    return reply;
}

}  // namespace kva::test
