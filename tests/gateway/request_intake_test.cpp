// What the gateway does to a request before it is routed: bodies refused
// by their head (a coding, a length over the limit) or as they pass the
// limit, bodies that cannot be read, and targets that are never passed on.
#include "gateway/request_intake.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/gateway.hpp"
#include "gateway/gateway_test_support.hpp"

namespace kva {
namespace {

using namespace std::chrono_literals;
using test::Gateway;
using test::request_text;

TEST_F(Gateway, ACompressedBodyIsRefusedWith415AndNeverInflated) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    // A few bytes that would inflate to gigabytes in a library that inflates.
    const std::string body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xed\xc1\x01\x0d\x00\x00\x00", 17);
    for (const char* coding : {"gzip", "deflate", "br", "x-unknown", "GZIP"}) {
        SCOPED_TRACE(coding);
        test::raw_connection c(gw->port());
        c.send(request_text("POST", "/v1/chat/completions", body, {std::string("Content-Encoding: ") + coding}));
        c.read_until([](const std::string& r) { return test::holds_whole_response(r); });
        auto r = test::parse_response(c.received);
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(r.body, R"({"error":{"message":"content encoding ')" + std::string(coding) +
                              R"(' is not accepted","type":"invalid_request_error"}})");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_TRUE(starts().empty());
    // "identity" is no coding at all.
    auto r = send(request_text("POST", "/v1/chat/completions", R"({"model":"m"})", {"Content-Encoding: identity"}));
    EXPECT_EQ(r.status, 200) << r.body;
}

// The most memory this process has held since `reset_peak_memory`, in KiB.
long peak_memory_kib() { return test::status_kib(::getpid(), "VmHWM:"); }

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends `head` and then the body's bytes from `next_piece` (empty: the body
// ends) for as long as the gateway has not answered; the bytes of body sent.
std::uint64_t send_until_answered(test::raw_connection& c, std::string_view head,
                                  const std::function<std::string_view()>& next_piece) {
    c.send(head);
    std::uint64_t sent = 0;
    for (;;) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) return sent;
        std::string_view piece = next_piece();
        if (piece.empty()) return sent;
        try {
            c.send(piece);
        } catch (const std::runtime_error&) {
            return sent;  // the gateway stopped reading, its answer is there
        }
        sent += piece.size();
    }
}

// A request's head alone settles a coded body (415) and one announced
// longer than the limit (413): the answer comes before any of the body is
// sent, the connection ends after it, and a client that sends on meanwhile
// makes the gateway hold nothing of it.
TEST_F(Gateway, ABodyRefusedByItsHeadIsAnsweredAtOnceAndNeverHeld) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    const std::string too_large = R"({"error":{"message":"request body is larger than )" + std::to_string(max_request_body) +
                                  R"( bytes","type":"invalid_request_error"}})";
    const std::string coded = R"({"error":{"message":"content encoding 'gzip' is not accepted","type":"invalid_request_error"}})";
    const std::string gib = std::to_string(std::uint64_t{1} << 30);
    struct refused_case {
        const char* what;
        std::string head;
        int status;
        std::string answer;
    } cases[] = {
        {"a gzip body of 1 GiB", "Content-Encoding: gzip\r\nContent-Length: " + gib, 415, coded},
        {"a chunked gzip body", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked", 415, coded},
        {"a body one byte over the limit", "Content-Length: " + std::to_string(max_request_body + 1), 413, too_large},
        {"a body of 1 GiB", "Content-Length: " + gib, 413, too_large},
    };
    const std::string piece(1 << 20, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n\r\n";
        for (bool sends_body : {false, true}) {
            SCOPED_TRACE(sends_body ? "the client sends on" : "the head alone");
            test::raw_connection conn(gw->port(), 10s);
            reset_peak_memory();
            long before = peak_memory_kib();
            int pieces = sends_body ? 1024 : 0;  // up to 1 GiB
            send_until_answered(conn, head, [&] { return pieces-- > 0 ? std::string_view(piece) : std::string_view(); });
            auto r = test::parse_response(conn.read_to_end());  // the gateway ends the connection
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(r.header("connection"), "close");
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
            EXPECT_LT(peak_memory_kib() - before, 64 * 1024) << "KiB held while the client sent";
        }
    }
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_TRUE(starts().empty());
}

// With a limit of 1 MiB: a body of the limit's size is relayed whole, with
// a length or chunked; one byte more is refused with 413 at once (a length)
// or as soon as it passes the limit (chunked), and the gateway holds no
// more than the limit of it however much the client sends.
TEST_F(Gateway, ABodyOverTheLimitIsRefusedWith413AndNotHeldBeyondIt) {
    constexpr std::uint64_t limit = 1 << 20;
    start_with({.port = 0, .max_body = limit, .keep_alive = 1s});
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    const std::string prefix = R"({"model":"m","x":")";
    const std::string at_limit = prefix + std::string(limit - prefix.size() - 2, 'a') + "\"}";
    ASSERT_EQ(at_limit.size(), limit);
    const std::string too_large =
        R"({"error":{"message":"request body is larger than 1048576 bytes","type":"invalid_request_error"}})";
    auto chunked = [](std::string_view body, std::size_t chunk, bool last) {
        std::string text;
        char size[32];
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            std::string_view piece = body.substr(at, chunk);
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            text += size + std::string(piece) + "\r\n";
        }
        return last ? text + "0\r\n\r\n" : text;
    };
    const std::string chunked_head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // At the limit: relayed whole.
    {
        auto r = send(request_text("POST", "/v1/chat/completions", at_limit));
        EXPECT_EQ(r.status, 200) << r.body;
        r = send(chunked_head + chunked(at_limit, 64 << 10, true));
        EXPECT_EQ(r.status, 200) << r.body;
        auto seen = upstream.requests();
        ASSERT_EQ(seen.size(), 2u);
        for (const auto& request : seen) EXPECT_TRUE(request.body == at_limit) << "the relayed body differs";
    }
    // One byte over, announced: refused before any of it is sent.
    {
        test::raw_connection c(gw->port(), 10s);
        c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
        auto r = test::parse_response(c.read_to_end());
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, too_large);
        EXPECT_EQ(r.header("connection"), "close");
    }
    // Chunked: one byte over the limit and the last chunk, or 256 MiB that
    // go on without end.
    for (bool endless : {false, true}) {
        SCOPED_TRACE(endless ? "256 MiB without end" : "one byte over");
        test::raw_connection c(gw->port(), 10s);
        const std::string over = chunked(at_limit + " ", 64 << 10, !endless);
        const std::string more = chunked(std::string(1 << 20, ' '), 64 << 10, false);
        int pieces = endless ? 256 : 0;
        bool first = true;
        reset_peak_memory();
        long before = peak_memory_kib();
        std::uint64_t sent = send_until_answered(c, chunked_head, [&] {
            if (std::exchange(first, false)) return std::string_view(over);
            return pieces-- > 0 ? std::string_view(more) : std::string_view();
        });
        auto r = test::parse_response(c.read_to_end());
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, too_large);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_GT(sent, limit);
        if (endless) {
            EXPECT_LT(sent, std::uint64_t{128} << 20) << "the gateway read on past the limit";
            EXPECT_LT(peak_memory_kib() - before, 64 * 1024) << "KiB held while the client sent";
        }
    }
    EXPECT_EQ(upstream.request_count(), 2u);
}

// A chunked body's framing comes off (extensions, trailer), and a line of
// it that never ends is refused as soon as it runs past any real framing
// line, the gateway holding nothing of it.
TEST_F(Gateway, AChunkedBodysFramingIsTakenOffAndItsLinesAreBounded) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    auto r = send(head + "6;note=1\r\n{\"mode\r\nD\r\nl\":\"m\",\"x\":1}\r\n0\r\nX-Sum: 1\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(upstream.request_count(), 1u);
    EXPECT_EQ(upstream.requests().back().body, R"({"model":"m","x":1})");
    struct endless_case {
        const char* what;
        std::string start;
        char filler;
    } cases[] = {
        {"a chunk size without end", "", '1'},
        {"a chunk extension without end", "5;", 'a'},
        {"a trailer line without end", "0\r\nX-Sum: ", 'a'},
    };
    const std::string piece(1 << 20, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string filler(1 << 20, c.filler);
        test::raw_connection conn(gw->port(), 10s);
        bool first = true;
        int pieces = 256;
        reset_peak_memory();
        long before = peak_memory_kib();
        std::uint64_t sent = send_until_answered(conn, head, [&] {
            // (An empty start would end the sending before the filler.)
            if (std::exchange(first, false) && !c.start.empty()) return std::string_view(c.start);
            return pieces-- > 0 ? std::string_view(filler) : std::string_view();
        });
        auto answer = test::parse_response(conn.read_to_end());
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"error":"bad body"})");
        EXPECT_LT(sent, std::uint64_t{128} << 20) << "the gateway read on";
        EXPECT_LT(peak_memory_kib() - before, 32 * 1024) << "KiB held while the client sent";
    }
    EXPECT_EQ(upstream.request_count(), 1u);
}

// A chunked body that grows to a limit of 96 MiB is held once: the gateway
// holds at most the limit (and a little) while a client sends twice as much,
// never the body twice over as it grows.
TEST_F(Gateway, AChunkedBodyIsHeldOnceWhileItGrowsToTheLimit) {
    constexpr std::uint64_t limit = std::uint64_t{96} << 20;
    start_with({.port = 0, .max_body = limit, .keep_alive = 1s});
    std::string more = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    test::raw_connection c(gw->port(), 10s);
    int pieces = 192;
    reset_peak_memory();
    long before = peak_memory_kib();
    std::uint64_t sent =
        send_until_answered(c, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                            [&] { return pieces-- > 0 ? std::string_view(more) : std::string_view(); });
    long held = peak_memory_kib() - before;
    EXPECT_EQ(test::parse_response(c.read_to_end()).status, 413);
    EXPECT_GT(sent, limit);
    EXPECT_LT(held, static_cast<long>(limit >> 10) + 16 * 1024) << "KiB held while the body grew";
}

TEST_F(Gateway, UnreadableBodiesAnswer400BadBody) {
    put_model("m.gguf");
    std::string requests[] = {
        request_text("POST", "/v1/chat/completions", "{\"model\":\"m\",\"x\":\"\xFF\"}"),
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n",
    };
    for (const auto& request : requests) {
        auto r = send(request);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"bad body"})");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    EXPECT_TRUE(starts().empty());

    // A method the HTTP library cannot route is refused by it, in the same shape.
    auto r = send(request_text("PROPFIND", "/v1/chat/completions", R"({"model":"m"})"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"bad request"})");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

TEST_F(Gateway, PathsWithDotSegmentsNeverLeaveTheGateway) {
    put_model("m.gguf");
    upstream.route("*", "/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    for (const char* target : {"/v1/../props", "/v1/./chat/completions", "/v1/x/../../props", "/v1/..", "/v1/chat/.",
                               "/v1/%2e%2e/props", "/v1/%2E./props", "/v1/.%2e", "/v1/%2e/x?q=1"}) {
        SCOPED_TRACE(target);
        for (const char* method : {"POST", "GET"}) {
            auto r = send(request_text(method, target, R"({"model":"m"})"));
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, R"({"error":"not found"})");
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        }
    }
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_TRUE(starts().empty());
    // Dots inside a segment are just characters.
    auto r = send(request_text("POST", "/v1/a..b/.c/d.", R"({"model":"m"})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(upstream.requests().back().target, "/v1/a..b/.c/d.");
}

TEST_F(Gateway, ATargetUnderV1WithAControlByteIsRefusedBeforeAnythingStarts) {
    put_model("m.gguf");
    upstream.route("*", "/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    for (std::string target : std::vector<std::string>{"/v1/chat%00/completions", "/v1/chat/completions%0A", "/v1/%0d%0aX:%20y",
                                                       "/v1/a%7Fb", std::string("/v1/a\x01z"), std::string("/v1/a\tb")}) {
        SCOPED_TRACE(target);
        auto r = send(request_text("POST", target, R"({"model":"m"})"));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"bad request"})");
    }
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(upstream.request_count(), 0u);
}

}  // namespace
}  // namespace kva
