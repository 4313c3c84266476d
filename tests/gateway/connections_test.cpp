// The gateway's connections up to a whole request head (the connection hub):
// slow, idle and hostile clients, heads refused before any handler runs,
// and accepting under a shortage of resources.
#include "gateway/connections.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/gateway.hpp"
#include "gateway/gateway_test_support.hpp"
#include "platform/sockets.hpp"
#include "support/time_limit.hpp"

namespace kva {
namespace {

using namespace std::chrono_literals;
using test::Gateway;
using test::patience;
using test::request_text;

// Threads of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Clients that send a request head a byte at a time and never finish it.
struct slow_clients {
    std::vector<std::unique_ptr<test::raw_connection>> connections;
    std::size_t sent = 0;
    static constexpr std::string_view head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";

    slow_clients(std::uint16_t port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) connections.push_back(std::make_unique<test::raw_connection>(port));
    }
    // One more byte on every connection (the padding header never ends);
    // a connection the gateway has cut off is left alone.
    void trickle() {
        char next = sent < head.size() ? head[sent] : 'x';
        ++sent;
        for (auto& c : connections) {
            try {
                c->send(std::string_view(&next, 1));
            } catch (const std::runtime_error&) {
            }
        }
    }
};

TEST_F(Gateway, TwoThousandSlowOrIdleConnectionsLeaveHealthAnswering) {
    slow_clients idle(gw->port(), 1000);  // connected, and never a byte
    slow_clients slow(gw->port(), 1000);
    std::atomic<bool> done{false};
    std::thread trickling([&] {
        while (!done) {
            slow.trickle();
            std::this_thread::sleep_for(20ms);
        }
    });
    // A locked-out gateway answers only once a slow client is cut off, or
    // never; a busy machine merely answers late. How soon it answers is
    // measured by bench/gateway_bench.
    for (int i = 0; i < 20; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = send(request_text("GET", "/health"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::time_limit(2s)) << "probe " << i;
        EXPECT_EQ(r.body, R"({"status":"ok"})");
    }
    done = true;
    trickling.join();
    EXPECT_EQ(upstream.request_count(), 0u);
}

TEST(GatewayLimits, AClientSlowToSendItsRequestIsCutOffAndItsThreadEnds) {
    gateway_models none{[] { return std::vector<std::string>{}; },
                        [](const std::string&) -> result<std::uint16_t> { return fail("none"); }};
    std::size_t threads_before = thread_count();
    constexpr auto limit = 500ms;
    auto gw = gateway::start(none, {.port = 0, .request_head_timeout = limit});
    ASSERT_TRUE(gw) << gw.error();
    // A head sent in pieces but whole within the limit is answered.
    {
        test::raw_connection c((*gw)->port());
        for (char byte : request_text("GET", "/health")) {
            c.send(std::string_view(&byte, 1));
            if (byte == '\n') std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(c.read_until([](const std::string& r) { return test::holds_whole_response(r); }));
        EXPECT_EQ(test::parse_response(c.received).status, 200);
    }
    // Heads that never end are cut off once the limit has passed.
    slow_clients slow((*gw)->port(), 50);
    auto start = std::chrono::steady_clock::now();
    std::vector<bool> closed(slow.connections.size(), false);
    std::size_t still_open = closed.size();
    while (still_open > 0 && std::chrono::steady_clock::now() - start < patience) {
        slow.trickle();
        for (std::size_t i = 0; i < closed.size(); ++i) {
            if (closed[i]) continue;
            pollfd p{slow.connections[i]->fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) closed[i] = true, --still_open;  // an answer or the end: either way cut off
        }
        std::this_thread::sleep_for(50ms);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(still_open, 0u);
    EXPECT_GE(waited, limit - 50ms);
    EXPECT_LT(waited, limit + 3s);
    for (auto& c : slow.connections)
        EXPECT_FALSE(test::holds_whole_response(c->read_to_end()) && test::parse_response(c->received).status == 200);
    // So is a body that trickles in, with the gateway's answer, whether it is
    // read whole first or relayed while it arrives.
    for (const char* length : {"100000", "4000000"}) {
        SCOPED_TRACE(length);
        test::raw_connection c((*gw)->port());
        c.send(std::string("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\n{");
        auto body_start = std::chrono::steady_clock::now();
        pollfd p{c.fd(), POLLIN, 0};
        while (::poll(&p, 1, 50) == 0 && std::chrono::steady_clock::now() - body_start < patience) {
            try {
                c.send(" ");
            } catch (const std::runtime_error&) {
            }
        }
        auto r = test::parse_response(c.read_to_end());
        EXPECT_LT(std::chrono::steady_clock::now() - body_start, limit + 3s);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"bad body"})");
        EXPECT_EQ(r.header("connection"), "close");
    }
    // The threads that served them end by themselves.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (thread_count() > threads_before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_LE(thread_count(), threads_before + 2);
    EXPECT_EQ(test::exchange((*gw)->port(), request_text("GET", "/health")).status, 200);
}

TEST_F(Gateway, AnOversizedRequestHeadIsAnswered431AndClosed) {
    const std::string filler(70 * 1024, 'a');
    std::string many_lines = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 101; ++i) many_lines += "X-" + std::to_string(i) + ": y\r\n";
    struct {
        const char* what;
        std::string sent;
    } cases[] = {
        {"one endless header line", "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + filler},
        {"an endless request line", "GET /health?" + filler},
        {"too many header lines", many_lines + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::raw_connection conn(gw->port());
        try {
            conn.send(c.sent);
        } catch (const std::runtime_error&) {
            // The gateway may stop reading before the last bytes.
        }
        auto r = test::parse_response(conn.read_to_end());  // the gateway closes it
        EXPECT_EQ(r.status, 431);
        EXPECT_EQ(r.body, R"({"error":"request head too large"})");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    // A head within the limits is served.
    std::string fine = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 90; ++i) fine += "X-" + std::to_string(i) + ": " + std::string(500, 'v') + "\r\n";
    EXPECT_EQ(send(fine + "\r\n").status, 200);
}

TEST_F(Gateway, AfterARequestThatCannotBeParsedTheConnectionCloses) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string body = R"({"model":"m"})";
    const std::string length = std::to_string(body.size());
    struct {
        const char* what;
        std::string head;
    } cases[] = {
        {"two different lengths", "Content-Length: " + length + "\r\nContent-Length: 99\r\n"},
        {"a space before the colon", "Content-Length : " + length + "\r\n"},
        {"a length that is no number", "Content-Length: 1x\r\n"},
        {"a length and chunking", "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n"},
        {"a folded line", "Content-Length: " + length + "\r\n X-Folded: y\r\n"},
        {"a line without a colon", "Content-Length: " + length + "\r\nnonsense\r\n"},
        {"a line without its CR", "Content-Length: " + length + "\nX-A: b\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::raw_connection conn(gw->port());
        conn.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + body + smuggled);
        std::string all = conn.read_to_end();
        auto r = test::parse_response(all);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.header("connection"), "close");
        // Nothing after the first answer: the rest was not taken for a request.
        EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
    }
    // A request line the HTTP layer cannot parse.
    test::raw_connection conn(gw->port());
    conn.send("GARBAGE\r\nHost: x\r\n\r\n" + smuggled);
    std::string all = conn.read_to_end();
    EXPECT_EQ(test::parse_response(all).status, 400);
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
    EXPECT_EQ(upstream.request_count(), 0u);
    // The same length twice is one length.
    auto same = send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
                     "\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(same.status, 200);
}

TEST(GatewayLimits, AcceptingGoesOnAfterTheSystemRunsShortOfResources) {
    std::atomic<int> calls{0};
    gateway_options options{.port = 0};
    // The first accepts fail as a system short of descriptors, buffers or
    // memory would make them fail; a failed connection is just skipped.
    options.accept = [&](int listen_fd) -> accepted {
        static constexpr int errors[] = {ENFILE, ENOBUFS, ENOMEM, EMFILE, ECONNABORTED};
        int n = calls++;
        if (n < 5) return {-1, errors[n]};
        return accept_connection(listen_fd);
    };
    gateway_models none{[] { return std::vector<std::string>{}; },
                        [](const std::string&) -> result<std::uint16_t> { return fail("none"); }};
    auto gw = gateway::start(none, options);
    ASSERT_TRUE(gw) << gw.error();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(test::exchange((*gw)->port(), request_text("GET", "/health")).status, 200);
    EXPECT_GE(calls.load(), 6);
}

}  // namespace
}  // namespace kva
