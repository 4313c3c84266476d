// The relay: a request passed on to a model server, and that server's
// answer passed back as it arrives (status, media type, framing, streams,
// and either side breaking off).
#include "gateway/relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_test_support.hpp"

namespace kva {
namespace {

using namespace std::chrono_literals;
using test::Gateway;
using test::parsed_response;
using test::patience;
using test::pattern_body;
using test::paused_stream;
using test::request_text;
using test::sorted;

TEST(GatewayMediaType, ParametersAreLeftOffAndNoneMeansTextPlain) {
    struct type_case {
        std::optional<std::string> sent;
        const char* relayed;
    } cases[] = {
        {"application/json", "application/json"},
        {"application/json; charset=utf-8", "application/json"},
        {"text/event-stream;charset=UTF-8", "text/event-stream"},
        {"text/html ; q=1", "text/html"},
        {std::nullopt, "text/plain"},
        {"", "text/plain"},
        {"; charset=utf-8", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.value_or("(none)"));
        EXPECT_EQ(relayed_media_type(c.sent), c.relayed);
    }
}

TEST_F(Gateway, AModelServerThatCannotBeReachedAnswers502WithTheClientsText) {
    put_model("m.gguf");
    std::uint16_t closed_port;
    {
        test::raw_upstream gone([](int fd) { ::close(fd); });
        closed_port = gone.port();
    }
    test::raw_upstream resetting([](int fd) { test::raw_upstream::reset(fd); });
    for (std::uint16_t port : {closed_port, resetting.port()}) {
        port_for = [port](const std::string&) -> result<std::uint16_t> { return port; };
        auto r = send(request_text("POST", "/v1/chat/completions", R"({"model":"m"})"));
        EXPECT_EQ(r.status, 502);
        auto body = json::parse(r.body);
        ASSERT_EQ(body["error"].size(), 1u) << r.body;  // a message and no type
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions: ";
        EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(url)) << r.body;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
}

TEST_F(Gateway, TheModelServersStatusMediaTypeAndBodyPassThrough) {
    put_model("m.gguf");
    auto reply = [](int status, std::string type, std::string body) {
        test::stand_in_reply r = test::stand_in_reply::text(std::move(body), status);
        r.content_type = std::move(type);
        return r;
    };
    struct pass_case {
        test::stand_in_reply sent;
        const char* type;
    } cases[] = {
        {reply(400, "application/json", R"({"error":{"code":400,"message":"bad tools"}})"), "application/json"},
        {reply(503, "text/plain", "Loading model"), "text/plain"},
        {reply(200, "text/event-stream; charset=utf-8", "data: [DONE]\n\n"), "text/event-stream"},
        {reply(500, "application/json;charset=UTF-8", R"({"error":"x"})"), "application/json"},
        {reply(201, "application/x-ndjson", "{}\n{}\n"), "application/x-ndjson"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.status);
        auto r = chat("m", c.sent);
        EXPECT_EQ(r.status, c.sent.status);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_EQ(r.body, c.sent.body);
        EXPECT_EQ(sorted(r.chosen_header_names()),
                  (std::vector<std::string>{"access-control-allow-origin", "cache-control", "content-type"}));
    }
    // A status without a body passes on without one.
    auto r = chat("m", test::stand_in_reply::text("", 204));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
}

TEST_F(Gateway, AnAnswerWithoutUsableContentTypeGoesOutAsTextPlain) {
    put_model("m.gguf");
    for (std::string type_line : {std::string(), std::string("Content-Type: text/\xC3\xA9t\xC3\xA9\r\n")}) {
        test::raw_upstream bare([&](int fd) {
            test::raw_upstream::write_all(fd, "HTTP/1.1 200 OK\r\n" + type_line + "Content-Length: 5\r\n\r\nhello");
            ::close(fd);
        });
        port_for = [&](const std::string&) -> result<std::uint16_t> { return bare.port(); };
        auto r = send(request_text("POST", "/v1/chat/completions", R"({"model":"m"})"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/plain");
        EXPECT_EQ(r.body, "hello");
    }
}

TEST_F(Gateway, AnAnswerGoesOutInChunksOfAtMost8192Bytes) {
    put_model("m.gguf");
    std::string body = pattern_body(20000);
    auto r = chat("m", test::stand_in_reply::text(body));
    EXPECT_TRUE(r.chunked);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, body);
    ASSERT_GE(r.chunks.size(), 3u);
    for (std::size_t size : r.chunks) EXPECT_LE(size, 8192u);
    EXPECT_EQ(std::accumulate(r.chunks.begin(), r.chunks.end(), std::size_t{0}), 20000u);
}

TEST_F(Gateway, AnHttp10ClientGetsTheWholeBodyWithItsLength) {
    put_model("m.gguf");
    std::string body = pattern_body(20000);
    upstream.route("*", "/v1/*", [&](const test::recorded_request&) { return test::stand_in_reply::text(body); });
    std::string chat_body = R"({"model":"m"})";
    test::raw_connection c(gw->port());
    c.send("POST /v1/chat/completions HTTP/1.0\r\nContent-Length: " + std::to_string(chat_body.size()) + "\r\n\r\n" + chat_body);
    auto r = test::parse_response(c.read_to_end());  // the gateway closes the connection
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("transfer-encoding"));
    EXPECT_EQ(r.header("content-length"), "20000");
    EXPECT_EQ(r.body, body);
}

// What the model server has sent reaches the client while the server still
// holds the rest: one event, and the end of a burst of tokens sent as fast
// as they can go (which the relay passes on in groups: the last group must
// not wait for more).
TEST_F(Gateway, StreamedEventsReachTheClientAsTheyArrive) {
    put_model("m.gguf");
    std::vector<std::string> burst;
    for (int i = 0; i < 3000; ++i) burst.push_back("data: {\"t\":" + std::to_string(i) + "}\n\n");
    for (const auto& first : {std::vector<std::string>{"data: one\n\n"}, burst}) {
        SCOPED_TRACE(first.size());
        paused_stream stream;
        upstream.route("*", "/v1/*", [&](const test::recorded_request&) { return stream.reply(first, "data: two\n\n"); });
        test::raw_connection c(gw->port());
        c.send(request_text("POST", "/v1/chat/completions", R"({"model":"m","stream":true})"));
        EXPECT_TRUE(c.read_until_text(first.back()));
        stream.release();
        auto r = test::parse_response(c.read_to_end());
        EXPECT_FALSE(stream.waited_out) << "what was sent was held back until the stream went on";
        std::string whole;
        for (const auto& piece : first) whole += piece;
        EXPECT_EQ(r.body, whole + "data: two\n\n");
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        EXPECT_TRUE(r.complete);
    }
}

// The app's own page gets a slow stream in pieces at least the set time
// apart, its first two at once (the first token is never held); any other
// client gets each piece as it comes.
TEST_F(Gateway, TheWindowsStreamGoesOutAtMostOnePiecePerItsIntervalOthersAsItComes) {
    constexpr auto every = 300ms;
    start_with({.port = 0, .window_origin = "kva://app", .window_events_every = every});
    put_model("m.gguf");
    constexpr int events = 30;
    constexpr auto gap = 20ms;
    upstream.route("*", "/v1/*", [&](const test::recorded_request&) {
        test::stand_in_reply r;
        r.content_type = "text/event-stream";
        r.framing = test::body_framing::chunked;
        r.stream = [&](const test::body_writer& write) {
            for (int i = 0; i < events; ++i) {
                if (i) std::this_thread::sleep_for(gap);
                if (!write("data: {\"t\":" + std::to_string(i) + "}\n\n")) return false;
            }
            return true;
        };
        return r;
    });
    std::string whole;
    for (int i = 0; i < events; ++i) whole += "data: {\"t\":" + std::to_string(i) + "}\n\n";
    const std::string body = R"({"model":"m","stream":true})";
    for (auto [origin, window] : {std::pair{"kva://app", true}, {"http://127.0.0.1:9", false}, {"", false}}) {
        SCOPED_TRACE(origin);
        std::vector<std::string> headers;
        if (*origin) headers.push_back(std::string("Origin: ") + origin);
        auto began = std::chrono::steady_clock::now();
        auto r = send(test::request_text("POST", "/v1/chat/completions", body, headers));
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.body, whole);
        EXPECT_TRUE(r.complete);
        if (window) {
            // Two at once, then one per interval over the stream's time.
            auto most = 2 + took / every + 1;
            EXPECT_LE(static_cast<long>(r.chunks.size()), static_cast<long>(most)) << "pieces closer together than the interval";
        } else {
            // Pieces 20 ms apart are not grouped (a loaded machine may join a few).
            EXPECT_GE(r.chunks.size(), static_cast<std::size_t>(events / 2)) << "another client's stream was held back";
        }
    }
}

TEST_F(Gateway, AClientThatGoesAwayEndsTheModelServersRequest) {
    put_model("m.gguf");
    std::promise<bool> upstream_ended;  // true: a write failed (the gateway let go)
    upstream.route("*", "/v1/*", [&](const test::recorded_request&) {
        test::stand_in_reply r;
        r.content_type = "text/event-stream";
        r.framing = test::body_framing::chunked;
        r.stream = [&](const test::body_writer& write) {
            auto give_up = std::chrono::steady_clock::now() + patience;
            while (std::chrono::steady_clock::now() < give_up) {
                if (!write("data: token\n\n")) {
                    upstream_ended.set_value(true);
                    return false;
                }
                std::this_thread::sleep_for(2ms);
            }
            upstream_ended.set_value(false);
            return true;
        };
        return r;
    });
    auto ended = upstream_ended.get_future();
    {
        test::raw_connection c(gw->port());
        c.send(request_text("POST", "/v1/chat/completions", R"({"model":"m","stream":true})"));
        ASSERT_TRUE(c.read_until_text("data: token"));
    }  // the client hangs up mid-stream
    ASSERT_EQ(ended.wait_for(patience + 5s), std::future_status::ready);
    EXPECT_TRUE(ended.get()) << "the model server kept streaming to nobody";
}

// A model server evaluates a long prompt before it writes anything, and
// would notice a client that went away only then: the gateway lets go of it
// as soon as the client does.
TEST_F(Gateway, AClientThatGoesAwayBeforeTheAnswerEndsTheModelServersRequest) {
    put_model("m.gguf");
    std::promise<void> asked;
    std::promise<bool> let_go;  // true: the gateway closed the connection
    test::raw_upstream thinking([&](int fd) {
        asked.set_value();
        pollfd p{fd, POLLIN, 0};
        bool closed = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1;
        let_go.set_value(closed);
        ::close(fd);
    });
    port_for = [&](const std::string&) -> result<std::uint16_t> { return thinking.port(); };
    auto closed = let_go.get_future();
    {
        test::raw_connection c(gw->port());
        c.send(request_text("POST", "/v1/chat/completions", R"({"model":"m","stream":true})"));
        ASSERT_EQ(asked.get_future().wait_for(patience), std::future_status::ready);
    }  // the client hangs up while the model server works
    ASSERT_EQ(closed.wait_for(patience + 5s), std::future_status::ready);
    EXPECT_TRUE(closed.get()) << "the model server was left working for nobody";
}

TEST_F(Gateway, AModelServerThatBreaksOffMidBodyCutsTheClientsStream) {
    put_model("m.gguf");
    test::stand_in_reply cut;
    cut.content_type = "text/event-stream";
    cut.framing = test::body_framing::chunked;
    cut.stream = [](const test::body_writer& write) {
        write("data: partial\n\n");
        return false;  // the connection drops here
    };
    auto r = chat("m", cut);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data: partial\n\n");
    EXPECT_FALSE(r.complete) << "the cut stream was closed as if it were whole";
}

TEST_F(Gateway, AnyBodyIsRelayedByteForByteWhateverItsContentType) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    // What `curl -d` sends: a form type on a JSON body, here past 8 KiB.
    std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + pattern_body(100000) + R"("}]})";
    for (const char* type :
         {"application/x-www-form-urlencoded", "multipart/form-data; boundary=zz", "multipart/form-data", "text/plain"}) {
        SCOPED_TRACE(type);
        auto r = send(request_text("POST", "/v1/chat/completions", body, {std::string("Content-Type: ") + type}));
        EXPECT_EQ(r.status, 200) << r.body;
        auto seen = upstream.requests().back();
        EXPECT_EQ(seen.body.size(), body.size());
        EXPECT_TRUE(seen.body == body) << "the relayed body differs";
    }
}

}  // namespace
}  // namespace kva
