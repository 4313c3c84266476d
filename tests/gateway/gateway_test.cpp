/*
 * Tests the gateway's HTTP front end through a raw client socket, so the status, headers, framing
 * and body are checked as the client receives them. Most tests use the `Gateway` fixture. It gives
 * the gateway a list of model files on disk, a `running` list shared under `mutex`, and a
 * `port_for` hook, and it records every model id the gateway asks to start in `starts()`. Relayed
 * requests reach the fixture's `upstream` server, and `upstream.request_count()` shows whether
 * anything was relayed. Separate tests cover name lookup, binding a port that is already taken,
 * and the gateway over the real running-model table, whose server stays loading until the test
 * writes a release file.
 */
#include "gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"
#include "gateway/gateway_test_support.hpp"
#include "models/model_servers.hpp"
#include "models/model_test_support.hpp"
#include "support/stand_in_server.hpp"
#include "support/time_limit.hpp"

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

// Fixed routes match the path exactly and case-sensitively, ignore the query, and accept any
// method. An upstream request count of zero at the end shows that none of these requests was
// relayed, not even the 404 ones.
TEST_F(Gateway, FixedRoutesAnswerByTheTableWhateverTheMethod) {
    struct route_case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/health", 200, R"({"status":"ok"})"},
        {"DELETE", "/health", 200, R"({"status":"ok"})"},
        {"POST", "/health?probe=1", 200, R"({"status":"ok"})"},
        {"GET", "/v1/models?limit=1", 200, R"({"data":[],"object":"list"})"},
        {"POST", "/v1/models", 200, R"({"data":[],"object":"list"})"},
        {"GET", "/v1", 404, R"({"error":"not found"})"},
        {"GET", "/V1/models", 404, R"({"error":"not found"})"},
        {"GET", "/", 404, R"({"error":"not found"})"},
        {"PUT", "/healthz", 404, R"({"error":"not found"})"},
        {"GET", "/v1models", 404, R"({"error":"not found"})"},
    };
    for (const auto& c : cases) {
        // The method and target appear in any failure message, so the failing row can be told
        // apart from the others.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Compression is asked for, and never applied.
        auto r = send(request_text(c.method, c.target, "", {"Accept-Encoding: gzip, br"}));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        // `chosen_header_names` drops the framing headers and the `date` and `server` headers, so
        // this pins the gateway's own choice to exactly two headers.
        EXPECT_EQ(sorted(r.chosen_header_names()), (std::vector<std::string>{"access-control-allow-origin", "content-type"}));
        // A Content-Length equal to the body size shows that fixed answers are length-framed and
        // not chunked, even though gzip and br were offered.
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_TRUE(r.header("date"));
    }
    EXPECT_EQ(upstream.request_count(), 0u);
}

// Preflight is answered before any routing, so an unknown path gets 204 as well. A body naming a
// model neither reaches the upstream nor starts a model.
TEST_F(Gateway, PreflightAnswers204WithTheThreeHeadersOnAnyPath) {
    for (const char* target : {"/v1/chat/completions", "/nowhere", "/health"}) {
        for (std::string body : {"", R"({"model":"x"})"}) {
            SCOPED_TRACE(std::string(target) + " body " + body);
            auto r = send(request_text("OPTIONS", target, body));
            EXPECT_EQ(r.status, 204);
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(sorted(r.chosen_header_names()),
                      (std::vector<std::string>{"access-control-allow-headers", "access-control-allow-methods",
                                                "access-control-allow-origin"}));
            for (const char* h : {"access-control-allow-headers", "access-control-allow-methods", "access-control-allow-origin"})
                EXPECT_EQ(r.header(h), "*");
        }
    }
    EXPECT_EQ(upstream.request_count(), 0u);
    // An empty `starts()` means `server_port` was never called for any preflight.
    EXPECT_TRUE(starts().empty());
}

// Only `.gguf` files are listed: `notes.txt` is skipped, and so is `gone.gguf`, which is running
// but has no file. Entries come out sorted by id even though they were written in reverse order.
// `size` is the file's byte count from `put_model`, and `loaded` is true for ids found in
// `running`.
TEST_F(Gateway, ModelListShowsTheLocalModelsAndMarksRunningOnesLoaded) {
    put_model("b/x.gguf", 5);
    put_model("a.gguf", 3);
    put_model("notes.txt", 9);
    running = {"b/x.gguf", "gone.gguf"};  // a model still starting counts as loaded
    auto r = send(request_text("GET", "/v1/models"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":[{"id":"a.gguf","loaded":false,"object":"model","owned_by":"local","size":3},)"
                      R"({"id":"b/x.gguf","loaded":true,"object":"model","owned_by":"local","size":5}],"object":"list"})");
}

// Each kind of match is tried over the whole list before the next kind, in the order id, then
// stem, then tail. Example: "b.gguf" is the stem of the earlier "a/b.gguf.gguf" but the id of
// "b.gguf", and the id wins. "d.gguf" is the tail of "c/d.gguf" but the stem of the later
// "z/d.gguf.gguf", and the stem wins.
TEST(GatewayLookup, ModelIsFoundByIdThenStemThenTailAfterASlash) {
    // The second field is the stem that a name is compared against; the size does not matter for
    // lookup.
    auto model = [](std::string id, std::string name) { return LocalModel{std::move(id), std::move(name), 1}; };
    // Sorted by id, as the listing gives them.
    std::vector<LocalModel> models = {
        model("a/b.gguf.gguf", "b.gguf"), model("a/tiny.gguf", "tiny"), model("b.gguf", "b"),
        model("b/tiny.gguf", "tiny"),     model("c/d.gguf", "d"),       model("org/repo/x.gguf", "x"),
        model("z/d.gguf.gguf", "d.gguf"),
    };
    struct lookup_case {
        const char* name;
        const char* expected;  // null: no model
    } cases[] = {
        {"org/repo/x.gguf", "org/repo/x.gguf"},  // its id
        {"x", "org/repo/x.gguf"},                // its stem
        {"x.gguf", "org/repo/x.gguf"},           // its file name
        {"repo/x.gguf", "org/repo/x.gguf"},      // repository and file name
        {"tiny", "a/tiny.gguf"},                 // shared stem: the smaller id
        {"tiny.gguf", "a/tiny.gguf"},            // shared tail: the smaller id
        {"b.gguf", "b.gguf"},                    // an id beats an earlier stem
        {"d.gguf", "z/d.gguf.gguf"},             // a stem beats an earlier tail
        {"o/repo/x.gguf", nullptr},              // a tail starts after a "/"
        {"X", nullptr},                          // case counts
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result points into `models` and is null when nothing matches.
        const LocalModel* found = find_local_model(models, c.name);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->id, c.expected);
        }
    }
}

// Whatever the client's method, the gateway relays a POST to the same path with the query removed.
// It sends the body byte for byte, rewrites Content-Type to application/json, and does not forward
// the credential, cookie or custom headers.
TEST_F(Gateway, RelayPostsTheBodyAsReadToThePathWithoutItsQueryWhateverTheMethod) {
    put_model("org/repo/tiny.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json(R"({"ok":true})"); });
    const std::string body = "{ \"model\" : \"tiny\",\n  \"messages\": [ ] }\n";
    const char* methods[] = {"POST", "GET", "PUT", "PATCH", "DELETE"};
    for (const char* method : methods) {
        SCOPED_TRACE(method);
        auto r = send(request_text(method, "/v1/chat/completions?stream=true&x=%20y", body,
                                   {"Authorization: Bearer secret", "X-Extra: 1", "Accept-Encoding: gzip, br",
                                    "Content-Type: text/plain", "Cookie: c=1"}));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(sorted(r.chosen_header_names()),
                  (std::vector<std::string>{"access-control-allow-origin", "cache-control", "content-type"}));
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("cache-control"), "no-cache");
        // The relayed answer always reaches the client chunked, with `cache-control: no-cache`, so
        // streamed and whole replies share one framing.
        EXPECT_TRUE(r.chunked);

        auto seen = upstream.requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/chat/completions");
        EXPECT_EQ(seen.body, body);
        EXPECT_EQ(seen.header("content-type"), "application/json");
        for (const char* h : {"authorization", "x-extra", "cookie"}) EXPECT_FALSE(seen.header(h)) << h;
    }
    // Each of the five requests resolves "tiny" and calls `server_port` once with the full id; the
    // gateway does not remember an earlier start.
    EXPECT_EQ(starts(), std::vector<std::string>(std::size(methods), "org/repo/tiny.gguf"));
}

// Without "Connection: close", the connection stays open for the fixture's one-second keep-alive.
// If the GET body were left unread, its bytes would be taken as the start of the next request.
TEST_F(Gateway, AGetWithABodyLeavesItsKeptAliveConnectionUsable) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request& r) { return test::stand_in_reply::json(r.body); });
    test::raw_connection c(gw->port());
    const std::string body = R"({"model":"m"})";
    c.send("GET /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(c.read_until([](const std::string& r) { return test::holds_whole_response(r); }));
    auto first = test::parse_response(c.received);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, body);
    // Clearing `received` lets the second parse see only the second answer.
    c.received.clear();
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.read_until([](const std::string& r) { return test::holds_whole_response(r); }));
    EXPECT_EQ(test::parse_response(c.received).body, R"({"status":"ok"})");
}

// The four spellings of the name all reach the same model, which shows the lookup order at work
// inside a real request.
TEST_F(Gateway, ModelsAreReachedByIdStemOrTail) {
    put_model("org/repo/tiny.gguf");
    put_model("other/tiny.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json("{}"); });
    for (const char* name : {"org/repo/tiny.gguf", "tiny", "tiny.gguf", "repo/tiny.gguf"}) {
        auto r = send(request_text("POST", "/v1/completions", R"({"model":")" + std::string(name) + R"("})"));
        EXPECT_EQ(r.status, 200) << name;
    }
    // "tiny" and "tiny.gguf" are shared with "other/...": the smaller id wins.
    EXPECT_EQ(starts(), std::vector<std::string>(4, "org/repo/tiny.gguf"));
}

// The quoted name is empty when the body is not JSON, has no `model`, has a non-string `model`, or
// is empty. "M" fails because matching is case-sensitive.
TEST_F(Gateway, RequestsNamingNoLocalModelAnswer404WithTheName) {
    put_model("m.gguf");
    struct unknown_case {
        std::string body;
        std::string name;
    } cases[] = {
        {"not json", ""}, {"{}", ""}, {R"({"model":7})", ""}, {"", ""}, {R"({"model":"zzz"})", "zzz"}, {R"({"model":"M"})", "M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = send(request_text("POST", "/v1/chat/completions", c.body));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"error":{"message":"unknown model ')" + c.name + R"('","type":"invalid_request_error"}})");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
    // A request with an unknown or missing model never tries to start a server.
    EXPECT_TRUE(starts().empty());
}

// The failure text from `server_port` is passed through unchanged as the message, with type
// `server_error`. `starts()` shows exactly one start was tried.
TEST_F(Gateway, AModelServerThatCannotStartAnswers503WithTheStartsText) {
    put_model("m.gguf");
    port_for = [](const std::string&) -> result<std::uint16_t> { return fail("model server did not become healthy"); };
    auto r = send(request_text("POST", "/v1/chat/completions", R"({"model":"m"})"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":{"message":"model server did not become healthy","type":"server_error"}})");
    EXPECT_EQ(starts(), std::vector<std::string>{"m.gguf"});
}

// One stream is held open mid-reply while a model start blocks inside `port_for`. The three short
// requests must still be answered, or `send` would stall until the waits time out.
TEST_F(Gateway, OtherClientsAreServedWhileAStreamRunsOrAModelStarts) {
    put_model("m.gguf");
    paused_stream stream;
    upstream.route("*", "/v1/*", [&](const test::recorded_request&) { return stream.reply({"data: one\n\n"}, "data: two\n\n"); });
    test::raw_connection streaming(gw->port());
    streaming.send(request_text("POST", "/v1/chat/completions", R"({"model":"m","stream":true})"));
    // Waiting for the first event makes sure the stream is really in flight before the other
    // requests are sent.
    ASSERT_TRUE(streaming.read_until_text("data: one"));

    // A model start that takes its time.
    std::promise<void> start_done;
    std::shared_future<void> started_up = start_done.get_future().share();
    // `port_for` runs on the gateway's side and blocks until `start_done` is set or `patience`
    // passes.
    port_for = [&](const std::string&) -> result<std::uint16_t> {
        started_up.wait_for(patience);
        return upstream.port();
    };
    test::raw_connection starting(gw->port());
    starting.send(request_text("POST", "/v1/completions", R"({"model":"m"})"));

    EXPECT_EQ(send(request_text("GET", "/health")).status, 200);
    EXPECT_EQ(send(request_text("GET", "/v1/models")).status, 200);
    EXPECT_EQ(send(request_text("OPTIONS", "/v1/chat/completions")).status, 204);

    stream.release();
    start_done.set_value();
    EXPECT_EQ(test::parse_response(streaming.read_to_end()).body, "data: one\n\ndata: two\n\n");
    EXPECT_EQ(test::parse_response(starting.read_to_end()).status, 200);
    // A false `waited_out` shows the stream was released by the test and did not simply time out,
    // so it really was still paused during the three checks.
    EXPECT_FALSE(stream.waited_out);
}

// The head goes first without its body. The gateway must send the interim 100 response before the
// client sends the body.
TEST_F(Gateway, AClientThatExpectsContinueIsToldToGoOn) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request& r) { return test::stand_in_reply::json(r.body); });
    const std::string body = R"({"model":"m"})";
    test::raw_connection c(gw->port());
    c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_TRUE(c.read_until_text("\r\n\r\n"));
    EXPECT_TRUE(c.received.starts_with("HTTP/1.1 100 ")) << c.received;
    // Remembering the interim response's size lets the final parse skip past it.
    std::size_t interim = c.received.size();
    c.send(body);
    auto r = test::parse_response(c.read_to_end().substr(interim));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
}

// Each upstream reply writes 50 events 2 ms apart, so all 32 streams overlap in time. Health
// requests are sent while they run.
TEST_F(Gateway, ThirtyTwoStreamingClientsAllCompleteWhileHealthAnswers) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) {
        test::stand_in_reply r;
        r.content_type = "text/event-stream";
        r.framing = test::body_framing::chunked;
        r.stream = [](const test::body_writer& write) {
            for (int i = 0; i < 50; ++i) {
                // A failed write means the client went away, and returning false ends that stream
                // early.
                if (!write("data: " + std::to_string(i) + "\n\n")) return false;
                std::this_thread::sleep_for(2ms);
            }
            return true;
        };
        return r;
    });
    constexpr int clients = 32;
    std::vector<std::future<parsed_response>> streams;
    for (int i = 0; i < clients; ++i)
        streams.push_back(std::async(std::launch::async, [this] {
            return send(request_text("POST", "/v1/chat/completions", R"({"model":"m","stream":true})"));
        }));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send(request_text("GET", "/health")).status, 200);
    for (auto& s : streams) {
        auto r = s.get();
        EXPECT_TRUE(r.complete);
        EXPECT_TRUE(r.body.ends_with("data: 49\n\n"));
    }
}

// Each HEAD request, with or without a body, is pipelined with a GET on one connection. The HEAD
// answer must have no body, and its request body must be consumed, so the GET's answer follows
// straight after the first head.
TEST_F(Gateway, AHeadIsAnsweredWithoutABodyAndItsConnectionStaysInStep) {
    put_model("m.gguf");
    upstream.route("*", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::json(R"({"ok":true})"); });
    struct head_case {
        const char* target;
        std::string body;
        int status;
    } cases[] = {
        {"/v1/chat/completions", R"({"model":"m"})", 200},
        {"/v1/chat/completions", R"({"model":"nobody"})", 404},
        {"/v1/chat/completions", "", 404},
        {"/health", R"({"model":"m"})", 200},
        {"/nowhere", "xyz", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " body " + c.body);
        test::raw_connection conn(gw->port());
        std::string head = "HEAD " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n";
        if (!c.body.empty()) head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        conn.send(head + "\r\n" + c.body + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string all = conn.read_to_end();
        auto first_end = all.find("\r\n\r\n");
        ASSERT_NE(first_end, std::string::npos) << all;
        // Passing `true` parses the first answer as a HEAD reply, so the parse stops at the end of
        // its head.
        auto first = test::parse_response(all.substr(0, first_end + 4), true);
        EXPECT_EQ(first.status, c.status);
        // Right after the first answer's head comes the second answer.
        auto second = test::parse_response(all.substr(first_end + 4));
        EXPECT_EQ(second.status, 200) << all;
        EXPECT_EQ(second.body, R"({"status":"ok"})");
    }
}

// Port 0 lets the system choose a free port. The second gateway retries binding for 200 ms and
// then reports the system's error text as it stands.
TEST(GatewayStart, APortHeldByAnotherGatewayFailsWithTheSystemsText) {
    gateway_models none{[] { return std::vector<std::string>{}; },
                        [](const std::string&) -> result<std::uint16_t> { return fail("none"); }};
    auto first = gateway::start(none, {.port = 0});
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE((*first)->port(), 0);
    auto second = gateway::start(none, {.port = (*first)->port(), .bind_retry = 200ms});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Address already in use (os error 98)");
    // The first one still answers every connection.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(test::exchange((*first)->port(), request_text("GET", "/health")).status, 200);
}

// The holder is destroyed after 300 ms, which frees the port. The next gateway, which keeps
// retrying for up to 20 s, must then bind that same port.
TEST(GatewayStart, APortReleasedWhileRetryingIsTaken) {
    gateway_models none{[] { return std::vector<std::string>{}; },
                        [](const std::string&) -> result<std::uint16_t> { return fail("none"); }};
    auto holder = gateway::start(none, {.port = 0});
    ASSERT_TRUE(holder) << holder.error();
    std::uint16_t port = (*holder)->port();
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        holder->reset();
    });
    auto next = gateway::start(none, {.port = port, .bind_retry = 20s});
    // Joining first means `holder` is no longer touched when the test ends.
    release.join();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)->port(), port);
    EXPECT_EQ(test::exchange(port, request_text("GET", "/health")).status, 200);
}

// The gateway over the real model servers' table, which starts the
// stand-in llama-server; it stays loading (answering 503 "Loading model")
// until the test releases it.
class GatewayOverModelServers : public ::testing::Test {
protected:
    test::temp_home home;
    // This table is shared with the gateway's models so the test can start servers and inspect
    // waiting callers directly.
    std::shared_ptr<running_model_table> table = std::make_shared<running_model_table>();
    std::unique_ptr<gateway> gw;
    // Writing this file ends the server's hold, and the server then finishes loading.
    std::filesystem::path release = home.path() / "release";
    // The wrapper records each launch of the server program in this file.
    std::filesystem::path starts = home.path() / "starts";

    void SetUp() override {
        test::write_file(home.models() / "m.gguf", "GGUF");
        auto program = test::wrapped_server(home.path() / "bin/llama-server", starts,
                                            test::stand_in_llama_server("--hold '" + release.string() + "'"));
        test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });
        auto g = gateway::start(model_servers_for_gateway(table), {.port = 0, .keep_alive = 1s});
        ASSERT_TRUE(g) << g.error();
        gw = std::move(*g);
    }
    // The gateway is destroyed before the servers in the table are stopped.
    void TearDown() override {
        gw.reset();
        stop_all_model_servers(*table);
    }
};

// A start already begun directly on the table is joined by both chats, which wait for it instead
// of launching a second server.
TEST_F(GatewayOverModelServers, ChatsSentWhileTheModelsPaneStartsTheModelWaitForThatStart) {
    auto pane_start = std::async(std::launch::async, [&] { return start_model_server(*table, "m.gguf"); });
    ASSERT_TRUE(test::eventually([&] { return table->port_of("m.gguf").has_value(); }));
    auto chat = [this] { return test::exchange(gw->port(), request_text("POST", "/v1/chat/completions", R"({"model":"m"})")); };
    auto first = std::async(std::launch::async, chat);
    auto second = std::async(std::launch::async, chat);
    // Two waiting callers on "m.gguf" show that both chats reached the table while it was still
    // loading.
    ASSERT_TRUE(test::eventually([&] { return table->waiting_callers("m.gguf") == 2; }));
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    // Releasing the hold lets the start finish. Both chats then get a completion, and the launch
    // record holds a single start.
    test::write_file(release, "");
    auto port = pane_start.get();
    ASSERT_TRUE(port) << port.error();
    for (auto* answer : {&first, &second}) {
        auto r = answer->get();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("\"chat.completion\""), std::string::npos) << r.body;
    }
    EXPECT_EQ(test::recorded_starts_in(starts).size(), 1u);
}

// A single-model lookup must return exactly the object that the list shows, including `loaded`. A
// `%2F` in the path is decoded to `/`.
TEST_F(Gateway, OneModelIsAnsweredFromTheSameListAsTheModelList) {
    put_model("org/repo/a.gguf", 7);
    put_model("b.gguf", 9);
    {
        // `running` is read on the gateway's threads through `running_ids`, so it is written under
        // the same lock.
        std::lock_guard lock(mutex);
        running = {"b.gguf"};
    }
    json list = json::parse(send(request_text("GET", "/v1/models")).body);
    ASSERT_EQ(list["data"].size(), 2u);
    struct {
        const char* target;
        std::size_t index;
    } found[] = {{"/v1/models/b.gguf", 0}, {"/v1/models/org/repo/a.gguf", 1}, {"/v1/models/org%2Frepo%2Fa.gguf", 1}};
    for (const auto& c : found) {
        SCOPED_TRACE(c.target);
        auto r = send(request_text("GET", c.target));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body), list["data"][c.index]);
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    for (const char* id : {"nope", "a.gguf", "b"}) {  // only an exact id, as the list shows it
        auto r = send(request_text("GET", "/v1/models/" + std::string(id)));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"error":{"message":"unknown model ')" + std::string(id) + R"('","type":"invalid_request_error"}})");
    }
    // Looking up a model neither starts it nor contacts the upstream.
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(upstream.request_count(), 0u);
}

}  // namespace
}  // namespace kva
