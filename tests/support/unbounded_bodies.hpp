#pragma once
// Answers that do not keep to their bounds, for tests of the client's: a
// JSON array that never ends, and an answer followed by bytes past its length.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "support/stand_in_server.hpp"

namespace kva::test {

// Counts the body bytes a stand-in handed to the connection.
using sent_bytes = std::shared_ptr<std::atomic<std::uint64_t>>;

// "[" and then `{"path":"x.gguf","size":1},` over and over, chunked, each
// piece `pause` after the one before, until the client goes away or
// `server` stops. Sent uncompressed, so `sent` counts what the client had to
// take (a compressed repeat would pass megabytes for every kilobyte sent).
inline stand_in_reply endless_json_array(const stand_in_server& server, sent_bytes sent,
                                         std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    stand_in_reply reply = stand_in_reply::text("");
    reply.content_type = "application/octet-stream";
    reply.framing = body_framing::chunked;
    reply.stream = [&server, sent, pause](const body_writer& write) {
        std::string piece = "[";
        std::string element = R"({"path":"x.gguf","size":1},)";
        while (piece.size() < 64 * 1024) piece += element;
        for (;;) {
            if (!write(piece)) return false;
            *sent += piece.size();
            piece = element;
            if (pause.count() == 0) {
                while (piece.size() < 64 * 1024) piece += element;
            } else if (server.wait_for_stop(pause)) {
                return false;
            }
        }
    };
    return reply;
}

// Bytes past an answer's length, sent once the client has read the answer
// and given its connection back, so they wait on the kept connection.
struct late_surplus {
    std::promise<void> answer_read;  // the test sets it
    std::shared_future<void> read_seen = answer_read.get_future().share();
    std::promise<void> surplus_sent;  // the stand-in sets it
    std::future<void> sent = surplus_sent.get_future();

    // The test's side: lets the surplus go and waits until it has gone.
    void release() {
        answer_read.set_value();
        sent.wait_for(std::chrono::seconds(10));
    }
};

// `body` with its length, then `surplus` on the same connection once `gate`
// is released.
inline stand_in_reply answer_then_surplus(std::string body, std::string surplus, std::shared_ptr<late_surplus> gate) {
    stand_in_reply reply = stand_in_reply::text("");
    reply.content_type = "application/octet-stream";
    reply.announced_length = body.size();
    reply.stream = [body, surplus, gate](const body_writer& write) {
        if (!write(body)) return false;
        gate->read_seen.wait_for(std::chrono::seconds(10));
        bool sent = write(surplus);
        gate->surplus_sent.set_value();
        return sent;
    };
    return reply;
}

}  // namespace kva::test
