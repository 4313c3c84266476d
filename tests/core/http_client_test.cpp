/*
 * Tests `http_agent` against a local `stand_in_server` whose routes can redirect, stall, trickle,
 * cut off or overrun a body. The tests cover redirects and the headers they drop, status and
 * transport errors, caps on text and JSON, time-outs and stall limits, body framings, connection
 * reuse, and header handling. Every request goes through `get` or a hand-built `http_request`.
 * Bodies are read with `into_string`, `into_json` or `read_all`, and the tests compare results
 * with the requests the server recorded. `pattern` gives large bodies whose bytes do not repeat on
 * a short cycle, so misplaced or lost chunks show up.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/version.hpp"
#include "support/unbounded_bodies.hpp"
#include "support/stalls.hpp"
#include "support/stand_in_server.hpp"
#include "support/time_limit.hpp"

namespace kva {
namespace {

using test::body_framing;
using test::recorded_request;
using test::stand_in_reply;
using test::stand_in_server;
using framing = body_framing;

// Builds a plain GET with an optional time-out; with none, the agent's own defaults apply.
http_result get(const std::string& url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    http_request request;
    request.url = url;
    request.timeout = timeout;
    // A new `http_agent` is made for each call. The reuse tests show that connections still carry
    // over between such calls.
    return http_agent().send(request);
}

// Reads the whole body in small pieces, as a download does.
result<std::string> read_all(http_response& response, std::size_t piece = 1000) {
    // `KVA_TRY` returns the first read error and drops whatever was read before it; a read of 0
    // bytes marks the end of the body.
    std::string body;
    std::vector<char> buffer(piece);
    for (;;) {
        std::size_t n = KVA_TRY(response.read(buffer.data(), buffer.size()));
        if (n == 0) return body;
        body.append(buffer.data(), n);
    }
}

// Fills `size` bytes with letters. The `i / 251` term shifts the plain 26-letter cycle every 251
// bytes: byte 251 is 'q' where the cycle alone would give 'p'.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Gives each test its own server, which records every request it receives.
class HttpClient : public ::testing::Test {
protected:
    stand_in_server server;

    // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers "arrived".
    void add_redirect_chain() {
        server.route("GET", "/hop/*", [](const recorded_request& r) {
            // Skips the 5 characters of "/hop/" and reads the remaining number.
            int n = std::stoi(r.path.substr(5));
            if (n == 0) return stand_in_reply::text("arrived");
            // Answers with a relative location, so the client must resolve it against the current
            // URL.
            return stand_in_reply::redirect("/hop/" + std::to_string(n - 1));  // relative on purpose
        });
    }
};

// Four redirects are followed to the final answer, and the answer's URL is the last one reached.
TEST_F(HttpClient, FollowsFourRedirectsAndFailsOnTheFifth) {
    add_redirect_chain();
    auto four = get(server.url("/hop/4"));
    ASSERT_TRUE(four) << four.error().text;
    EXPECT_EQ(four->status(), 200);
    EXPECT_EQ(four->url(), server.url("/hop/0"));
    EXPECT_EQ(four->into_string().value(), "arrived");

    // From /hop/5 the fifth redirect comes from /hop/1, so the error names /hop/1. No status and
    // no response are kept.
    auto five = get(server.url("/hop/5"));
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().text, server.url("/hop/1") + ": Too Many Redirects: reached max redirects (5)");
    EXPECT_EQ(five.error().status, 0);
    EXPECT_FALSE(five.error().response);
}

// A 404 is an error that still carries the response, so the body "not here" can be read.
TEST_F(HttpClient, StatusErrorsNameTheUrlAndCarryTheResponse) {
    server.route("GET", "/missing", [](const recorded_request&) { return stand_in_reply::text("not here", 404); });
    server.route("GET", "/moved", [&](const recorded_request&) { return stand_in_reply::redirect(server.url("/missing")); });

    auto direct = get(server.url("/missing"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text, server.url("/missing") + ": status code 404");
    EXPECT_EQ(direct.error().status, 404);
    ASSERT_TRUE(direct.error().response);
    EXPECT_EQ(direct.error().response->into_string().value(), "not here");

    // When a redirect led to the failing URL, the error also names the URL first asked for.
    auto redirected = get(server.url("/moved"));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().text,
              server.url("/missing") + ": status code 404 (redirected from " + server.url("/moved") + ")");
}

// For a POST, a 307 is handed back to the caller without following it, while a 303 is followed as
// a GET with no body.
TEST_F(HttpClient, RedirectsOfAPostFollowTheirStatus) {
    server.route("POST", "/keep", [](const recorded_request&) { return stand_in_reply::redirect("/target", 307); });
    server.route("POST", "/see-other", [](const recorded_request&) { return stand_in_reply::redirect("/target", 303); });
    server.route("*", "/target", [](const recorded_request& r) { return stand_in_reply::text(r.method + ":" + r.body); });

    http_request post;
    post.method = "POST";
    post.url = server.url("/keep");
    post.header("content-type", "application/json");
    auto kept = http_agent().send(post, std::string("{\"a\":1}"));
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->status(), 307);  // handed back as it is, not re-sent
    EXPECT_EQ(kept->header("location"), "/target");

    post.url = server.url("/see-other");
    auto changed = http_agent().send(post, std::string("{\"a\":1}"));
    ASSERT_TRUE(changed) << changed.error().text;
    EXPECT_EQ(changed->into_string().value(), "GET:");

    // The server sees three requests: the POST to /keep, the POST to /see-other, then the GET to
    // /target; none follows /keep.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_FALSE(requests[2].header("content-length").value_or("0") != "0");
}

// Authorization and Cookie are dropped on every redirect, to another server or to the same one,
// while other headers go along.
TEST_F(HttpClient, CredentialsAreNeverSentToARedirectTarget) {
    stand_in_server other;
    other.route("GET", "/file", [](const recorded_request&) { return stand_in_reply::text("content"); });
    server.route("GET", "/away", [&](const recorded_request&) { return stand_in_reply::redirect(other.url("/file")); });
    server.route("GET", "/here", [](const recorded_request&) { return stand_in_reply::redirect("/landing", 301); });
    server.route("GET", "/landing", [](const recorded_request&) { return stand_in_reply::text("landed"); });

    for (const char* path : {"/away", "/here"}) {
        http_request request;
        request.url = server.url(path);
        request.header("Authorization", "Bearer hf_secret").header("Cookie", "a=b").header("X-Kept", "yes");
        auto answer = http_agent().send(request);
        ASSERT_TRUE(answer) << answer.error().text;
    }
    // This server saw /away, /here and /landing; only the first request, made before any redirect,
    // has the token.
    auto first = server.requests();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].header("authorization"), "Bearer hf_secret");
    // /landing is on the same host as /here, yet the credentials are gone.
    EXPECT_FALSE(first[2].header("authorization"));  // same host, still dropped
    EXPECT_FALSE(first[2].header("cookie"));
    EXPECT_EQ(first[2].header("x-kept"), "yes");
    // The other server got the single request that /away redirected to.
    auto second = other.requests();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].header("authorization"));
    EXPECT_FALSE(second[0].header("cookie"));
}

// `into_string` accepts a body of exactly `http_text_limit` bytes and refuses one byte more.
TEST_F(HttpClient, TextIsCappedAtTenMebibytes) {
    server.route("GET", "/exact",
                 [](const recorded_request&) { return stand_in_reply::text(std::string(http_text_limit, 'x')); });
    server.route("GET", "/over",
                 [](const recorded_request&) { return stand_in_reply::text(std::string(http_text_limit + 1, 'x')); });

    auto exact = get(server.url("/exact"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->into_string().value().size(), http_text_limit);

    auto over = get(server.url("/over"));
    ASSERT_TRUE(over);
    auto text = over->into_string();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "response too big for into_string");
}

// A JSON answer is read only up to its limit: one announced larger is refused
// unread, one that keeps coming fails once past it, so memory stays bounded.
TEST_F(HttpClient, JsonIsCappedAtItsLimit) {
    // A JSON string of `http_json_limit - 2` letters plus its two quotes is exactly the limit,
    // which must still parse.
    auto exact = std::make_shared<const std::string>("\"" + std::string(http_json_limit - 2, 'j') + "\"");
    // Counts the bytes the endless route writes, so the test can bound what was sent once the
    // client stopped.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    server.route("GET", "/exact", [exact](const recorded_request&) { return stand_in_reply::json(*exact); });
    // Announces a length one byte over the limit and then sends only "[". With a 20 s time-out, a
    // client that tried to read would fail with a read error, so `too_large` shows the announced
    // length was refused.
    server.route("GET", "/announced", [&](const recorded_request&) {
        return test::part_then_silence(server, "[", http_json_limit + 1);  // waits: only a read would see
    });
    // Sends an array that never ends and has no length, so only the running byte count can stop
    // it.
    server.route("GET", "/endless", [&](const recorded_request&) { return test::endless_json_array(server, sent); });

    auto whole = get(server.url("/exact"));
    ASSERT_TRUE(whole) << whole.error().text;
    auto value = whole->into_json();
    ASSERT_TRUE(value) << value.error().text;
    EXPECT_EQ(value->get_ref<const std::string&>().size(), http_json_limit - 2);

    for (const char* path : {"/announced", "/endless"}) {
        SCOPED_TRACE(path);
        // The 20 s time-out only guards against a hang; each case must fail with `too_large`, not
        // on the clock.
        auto answer = get(server.url(path), std::chrono::seconds(20));
        ASSERT_TRUE(answer) << answer.error().text;
        auto parsed = answer->into_json();
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, http_body_failure::too_large);
        EXPECT_EQ(parsed.error().text, server.url(path) + ": Too Large: the answer is larger than 8 MiB");
    }
    // What the connection's buffers hold beyond the limit, and nothing more.
    EXPECT_LT(sent->load(), http_json_limit + 32 * 1024 * 1024);
}

// The request's time-out ends a body that keeps coming, however slowly.
TEST_F(HttpClient, TimeOutHoldsForABodyThatKeepsComing) {
    // Writes the array one piece every 20 ms, so each read gets data long before any per-read wait
    // could expire.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    server.route("GET", "/trickle",
                 [&](const recorded_request&) { return test::endless_json_array(server, sent, std::chrono::milliseconds(20)); });
    auto started = std::chrono::steady_clock::now();
    // The 2 s limit covers the whole request, body included, however steadily the bytes arrive.
    auto answer = get(server.url("/trickle"), std::chrono::seconds(2));
    ASSERT_TRUE(answer) << answer.error().text;
    auto parsed = answer->into_json();
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, http_body_failure::read);
    EXPECT_TRUE(parsed.error().text.starts_with(server.url("/trickle") + ": Network Error: ")) << parsed.error().text;
    EXPECT_GT(sent->load(), 0u);
    // Bounds the elapsed time from both sides: at least 1.9 s, so the time-out ended the read, and
    // under `time_limit` of 20 s.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, test::time_limit(std::chrono::seconds(20)));
}

// Bytes past an answer's length belong to no answer: the connection they
// came on is closed, and the next request to the server opens its own.
TEST_F(HttpClient, ConnectionWhoseAnswerWentPastItsLengthIsNotUsedAgain) {
    // The gate holds back the extra bytes until the first answer is read and its connection is
    // idle.
    auto gate = std::make_shared<test::late_surplus>();
    // Answers "four" with a length of 4, then writes more bytes once the gate opens.
    server.route("GET", "/over", [&](const recorded_request&) {
        return test::answer_then_surplus("four", "and more than its length says", gate);
    });
    server.route("GET", "/next", [](const recorded_request&) { return stand_in_reply::text("next"); });
    {
        // The scope ends the response, so its connection goes back to the agent for the next
        // request.
        auto over = get(server.url("/over"));
        ASSERT_TRUE(over) << over.error().text;
        EXPECT_EQ(over->into_string().value(), "four");
    }  // its connection waits for the next request
    // The extra bytes now arrive on the idle connection, so the next request must see them and
    // stop using it.
    gate->release();
    // Two requests: the first shows the tainted connection is replaced, the second that the new
    // one is reused.
    for (int i = 0; i < 2; ++i) {
        auto next = get(server.url("/next"));
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(next->into_string().value(), "next");
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // Different remote ports mean the tainted connection was closed; equal ports on the next two
    // mean the clean one was kept.
    EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
    EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);  // a clean connection is still kept
}

// Each invalid or cut-off UTF-8 sequence becomes one U+FFFD character, encoded as the bytes EF BF
// BD.
TEST_F(HttpClient, InvalidUtf8BecomesReplacementCharacters) {
    // A lone 0xFF, a lead byte followed by '(' instead of a continuation byte, and a three-byte
    // sequence cut short at the end.
    server.route("GET", "/bytes", [](const recorded_request&) {
        return stand_in_reply::text(
            "a\xff"
            "b\xc3(\xe2\x82");
    });
    auto answer = get(server.url("/bytes"));
    ASSERT_TRUE(answer);
    // The '(' survives after its broken lead byte, and the trailing two bytes give a single
    // replacement character.
    EXPECT_EQ(answer->into_string().value(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD(\xEF\xBF\xBD");
}

// The handler blocks until the server stops (at most 60 s), so only the client's time-out can end
// the wait.
TEST_F(HttpClient, TimeOutEndsAWaitOnASilentServer) {
    server.route("GET", "/silent", [&](const recorded_request&) {
        server.wait_for_stop(std::chrono::seconds(60));
        return stand_in_reply::text("too late");
    });
    auto started = std::chrono::steady_clock::now();
    // The request fails after about 2 s with a network error naming the URL.
    auto answer = get(server.url("/silent"), std::chrono::seconds(2));
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().text.starts_with(server.url("/silent") + ": Network Error: ")) << answer.error().text;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

// The headers arrive, so `send` succeeds; the time-out must then end the body read that waits for
// bytes that never come.
TEST_F(HttpClient, TimeOutAlsoBoundsTheBodyReads) {
    // Announces 10 bytes but sends only 5, then stays silent.
    server.route("GET", "/stall", [&](const recorded_request&) { return test::part_then_silence(server, "12345", 10); });
    auto answer = get(server.url("/stall"), std::chrono::seconds(2));
    ASSERT_TRUE(answer) << answer.error().text;
    auto body = answer->into_string();
    ASSERT_FALSE(body);
    // The body read fails with a network error naming the URL, not with a cut-off body.
    EXPECT_TRUE(body.error().starts_with(server.url("/stall") + ": Network Error: ")) << body.error();
}

// A watched transfer that receives nothing for the stall limit fails, however
// far it got; one that keeps receiving, however slowly, does not.
TEST_F(HttpClient, WatchedTransferFailsWhenNothingArrivesForTheStallLimit) {
    // Sets a short stall limit for this test; the expected text below shows it as 1 s.
    test::short_stall_limit limit;
    server.route("GET", "/silent", [&](const recorded_request&) {
        server.wait_for_stop(std::chrono::seconds(60));
        return stand_in_reply::text("too late");
    });
    // Sends half the body and then nothing, so the stall must be caught during body reads, after
    // `send` has succeeded.
    server.route("GET", "/half", [&](const recorded_request&) { return test::part_then_silence(server, "12345", 10); });
    // Sends one of 8 bytes every 400 ms, so each gap stays under the stall limit although the
    // whole body takes over 3 s.
    server.route("GET", "/trickle", [&](const recorded_request&) {
        stand_in_reply reply;
        reply.announced_length = 8;
        reply.stream = [&](const test::body_writer& write) {
            for (char c : std::string("abcdefgh")) {
                // Stops writing if the client has gone or the server is stopping.
                if (!write(std::string(1, c)) || server.wait_for_stop(std::chrono::milliseconds(400))) return false;
            }
            return true;
        };
        return reply;
    });
    // `fail_when_stalled` turns on the stall watch for this request only.
    auto watched = [&](const char* path) {
        http_request request;
        request.url = server.url(path);
        request.fail_when_stalled = true;
        return http_agent().send(request);
    };
    const std::string stalled = "the download stalled: no data for 1 s";

    // No headers at all: the stall ends `send` itself, and the URL is added in parentheses.
    auto head = watched("/silent");
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().text, stalled + " (" + server.url("/silent") + ")");

    // The headers arrived, so the stall shows up in `read_all`, with the same text.
    auto half = watched("/half");
    ASSERT_TRUE(half) << half.error().text;
    auto body = read_all(*half);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), stalled + " (" + server.url("/half") + ")");

    // Slow but steady data never trips the watch, so the full body arrives.
    auto trickle = watched("/trickle");
    ASSERT_TRUE(trickle) << trickle.error().text;
    EXPECT_EQ(read_all(*trickle).value(), "abcdefgh");

    // The stall text takes its seconds from the limit it is given.
    EXPECT_EQ(http_stall_text(http_default_stall_limit), "the download stalled: no data for 60 s");
}

// Each framing, whole and cut short: a cut body is always a read error.
TEST_F(HttpClient, BodyFramingsAndTruncation) {
    // Shared with the routes: a server thread may still be writing a body
    // after the client has read what it needed and the test has ended.
    auto shared = std::make_shared<const std::string>(pattern(3 * 1024 * 1024 + 17));
    // The expected body, used by the checks below.
    const std::string& content = *shared;
    // Each row gives a path, how the body is framed, and whether the server stops halfway.
    struct row {
        const char* path;
        framing how;
        bool cut;
    };
    // `/short` announces the full length but sends half. `/broken-chunks` ends the chunked stream
    // without its final chunk. A cut `until_close` body is left out, because closing the
    // connection is how that framing ends.
    const row rows[] = {
        {"/length", framing::length, false}, {"/chunked", framing::chunked, false},      {"/close", framing::until_close, false},
        {"/short", framing::length, true},   {"/broken-chunks", framing::chunked, true},
    };
    for (const row& r : rows) {
        // The lambda holds the body by `shared`, so the body stays alive while a server thread is
        // still writing.
        server.route("GET", r.path, [shared, r](const recorded_request&) {
            stand_in_reply reply;
            reply.framing = r.how;
            reply.announced_length = shared->size();
            // Writes the body in 64 KiB pieces; 3 MiB + 17 bytes ends with a short last piece of
            // 17 bytes.
            reply.stream = [shared, r](const test::body_writer& write) {
                for (std::size_t at = 0; at < shared->size(); at += 65536) {
                    // A cut row returns false at the first piece from the halfway point, so the
                    // body ends early.
                    if (r.cut && at >= shared->size() / 2) return false;
                    if (!write(std::string_view(*shared).substr(at, 65536))) return false;
                }
                return true;
            };
            return reply;
        });
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        auto answer = get(server.url(r.path));
        ASSERT_TRUE(answer) << answer.error().text;
        // Reads in 1000-byte pieces, so many reads cross piece and chunk boundaries.
        auto body = read_all(*answer, 1000);
        if (r.cut) {
            ASSERT_FALSE(body);
            EXPECT_TRUE(body.error().starts_with(server.url(r.path) + ": Network Error: ")) << body.error();
        } else {
            ASSERT_TRUE(body) << body.error();
            // `EXPECT_TRUE` keeps a failure from printing two multi-megabyte strings.
            EXPECT_TRUE(body.value() == content);
        }
    }
}

// Transport failures have status 0 and a text that starts with the URL and names the kind of
// failure.
TEST_F(HttpClient, TransportErrorsNameUrlAndKind) {
    std::string closed_url;
    {
        // The server stops when the scope ends, so its URL now points at a port that refuses
        // connections.
        stand_in_server gone;
        closed_url = gone.url("/x");
    }
    struct row {
        std::string url;
        std::string starts;
    };
    // Covers three failures: a refused connection, text that does not parse as a URL, and a scheme
    // the client does not speak.
    const row rows[] = {
        {closed_url, closed_url + ": Connection Failed: "},
        {"not a url", "not a url: Bad URL"},
        {"ftp://127.0.0.1/file", "ftp://127.0.0.1/file: Unknown Scheme"},
    };
    for (const row& r : rows) {
        auto answer = get(r.url);
        ASSERT_FALSE(answer) << r.url;
        EXPECT_TRUE(answer.error().text.starts_with(r.starts)) << answer.error().text;
        EXPECT_EQ(answer.error().status, 0);
    }
}

// The client connects directly even when every proxy variable points at a closed port.
TEST_F(HttpClient, ProxyVariablesAreIgnored) {
    std::string dead;
    {
        stand_in_server gone;
        dead = gone.url();
    }
    // Upper- and lower-case spellings are both set, since tools differ in which one they read.
    const char* names[] = {"ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "https_proxy", "http_proxy"};
    for (const char* name : names) setenv(name, dead.c_str(), 1);
    server.route("GET", "/direct", [](const recorded_request&) { return stand_in_reply::text("direct"); });
    auto answer = get(server.url("/direct"));
    // The variables are removed before the assertions, so a failed check cannot leave them set for
    // later tests.
    for (const char* name : names) unsetenv(name);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->into_string().value(), "direct");
}

// Response headers are looked up without regard to case and with surrounding spaces trimmed.
// Outgoing requests carry default headers that the caller can replace.
TEST_F(HttpClient, SendsItsHeadersAndReadsHeadersStrictly) {
    server.route("GET", "/head", [](const recorded_request&) {
        stand_in_reply reply = stand_in_reply::text("ok");
        reply.headers = {{"X-Plain", "  spaced value  "}, {"X-Binary", "caf\xc3\xa9"}};
        return reply;
    });
    auto plain = get(server.url("/head"));
    ASSERT_TRUE(plain);
    // Looked up in mixed case, the header still matches, and its value has the spaces around it
    // removed.
    EXPECT_EQ(plain->header("x-PLAIN"), "spaced value");
    // A value with a non-ASCII byte is treated as missing, not returned as it stands.
    EXPECT_FALSE(plain->header("x-binary"));  // not visible ASCII: counts as absent
    EXPECT_FALSE(plain->header("x-none"));

    http_request ranged;
    ranged.url = server.url("/head");
    // Sets User-Agent twice under different cases; the second value replaces the first and the
    // default.
    ranged.header("Range", "bytes=0-").header("user-agent", "mine").header("User-Agent", "mine2");
    ASSERT_TRUE(http_agent().send(ranged));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("user-agent"), std::string("kalvoren-agent/") + app_version);
    EXPECT_EQ(seen[0].header("accept"), "*/*");
    EXPECT_EQ(seen[0].header("accept-encoding"), "gzip");
    EXPECT_EQ(seen[1].header("user-agent"), "mine2");  // set twice: the later value replaces
    // With a Range header, no gzip is asked for, so the byte offsets refer to the stored file.
    EXPECT_FALSE(seen[1].header("accept-encoding"));   // a range asks for the bytes as stored
}

// Reads a Content-Length value; every invalid form gives 0, so an empty value and a bad one both
// mean "no length".
TEST(HttpContentLength, IsReadStrictly) {
    struct row {
        const char* value;
        std::uint64_t length;
    };
    // Only digits with an optional leading '+' are read. A sign alone, a minus, a trailing letter
    // or a leading space gives 0. 2^64 - 1 fits, and one more overflows to 0.
    const row rows[] = {{"1000", 1000},
                        {"+12", 12},
                        {"", 0},
                        {"+", 0},
                        {"-", 0},
                        {"-5", 0},
                        {"1x", 0},
                        {" 1", 0},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 0}};
    for (const row& r : rows) EXPECT_EQ(parse_decimal_u64(r.value), r.length) << r.value;
}

// A gzip body reports no length, since the length on the wire is not that of the decoded bytes.
TEST_F(HttpClient, CompressedBodiesArriveDecodedWithoutALength) {
    const std::string text = pattern(50000);
    server.route("GET", "/text", [&](const recorded_request&) { return stand_in_reply::text(text); });
    auto answer = get(server.url("/text"));
    ASSERT_TRUE(answer);
    // Skips when the server sent the body uncompressed, because there is then nothing to check.
    if (answer->header("content-encoding") != "gzip") GTEST_SKIP() << "the stand-in server does not compress";
    // `content_length_of` gives 0 for a compressed answer, so callers cannot mistake the
    // compressed size for the size of the data.
    EXPECT_EQ(content_length_of(*answer), 0u);
    auto body = read_all(*answer);
    ASSERT_TRUE(body) << body.error();
    EXPECT_TRUE(*body == text);
}

// Three requests in a row to the same server share one connection.
TEST_F(HttpClient, ReusesTheConnectionForTheSameServer) {
    server.route("GET", "/a", [](const recorded_request&) { return stand_in_reply::text("a"); });
    for (int i = 0; i < 3; ++i) {
        auto answer = get(server.url("/a"));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->into_string().value(), "a");
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // An equal remote port on every request means the same connection served all three.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
    EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

TEST_F(HttpClient, ReadsJsonBodies) {
    // Trailing whitespace after the value is accepted. Keys are read by name, so "a" is found
    // whatever the order.
    server.route("GET", "/good", [](const recorded_request&) { return stand_in_reply::json(R"({"b":[1,2],"a":"x"} )"); });
    server.route("GET", "/bad", [](const recorded_request&) { return stand_in_reply::json("{\"a\":"); });
    server.route("GET", "/deep",
                 [](const recorded_request&) { return stand_in_reply::json(std::string(200, '[') + std::string(200, ']')); });

    auto good = get(server.url("/good"));
    ASSERT_TRUE(good);
    auto value = good->into_json();
    ASSERT_TRUE(value) << value.error().text;
    EXPECT_EQ((*value)["a"], "x");

    // A cut-off object and 200 levels of nesting are both refused as `not_json`, with a "Failed to
    // read JSON" text.
    for (const char* path : {"/bad", "/deep"}) {
        auto answer = get(server.url(path));
        ASSERT_TRUE(answer);
        auto parsed = answer->into_json();
        ASSERT_FALSE(parsed) << path;
        EXPECT_EQ(parsed.error().kind, http_body_failure::not_json);
        EXPECT_TRUE(parsed.error().text.starts_with("Failed to read JSON: ")) << parsed.error().text;
    }
}

}  // namespace
}  // namespace kva
