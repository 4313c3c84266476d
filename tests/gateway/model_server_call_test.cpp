// The hop to a model server: the request as it leaves, the answer's framing
// taken off as it is read, and every way an answer can break.
#include "gateway/model_server_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "gateway/gateway_test_support.hpp"
#include "support/stand_in_server.hpp"

namespace kva {
namespace {

using test::raw_upstream;

// The whole body, read a few bytes at a time so that reads end inside
// chunks and framing lines.
result<std::string> read_all(model_server_answer& answer) {
    std::string body;
    char buffer[7];
    // Reads go on until one returns 0, which marks the body's end, and hold at most 7 bytes each.
    // An error ends the loop with that error, and the bytes read before it are dropped.
    for (;;) {
        auto n = answer.read(buffer, sizeof buffer);
        if (!n) return fail(n.error());
        if (*n == 0) return body;
        body.append(buffer, *n);
    }
}

// A model server that answers `bytes` and closes; with `paced`, one byte per
// write, so that the answer arrives in pieces.
raw_upstream answering(std::string bytes, bool paced = false) {
    // The lambda keeps its own copies of bytes and paced, and runs with the connection's
    // descriptor. Closing the descriptor is what ends any answer that is framed by the
    // connection's end.
    return raw_upstream([bytes, paced](int fd) {
        if (!paced) raw_upstream::write_all(fd, bytes);
        // Because paced is part of the loop test, an unpaced answer skips the loop; a paced one
        // writes single bytes with a 200 µs pause after each.
        for (std::size_t i = 0; paced && i < bytes.size(); ++i) {
            raw_upstream::write_all(fd, bytes.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
    });
}

TEST(ModelServerCall, TheBodyIsTakenOffItsFramingHoweverItArrives) {
    // The value "Chunked" is matched case-insensitively, ";x=y" is an extension, and the chunks of
    // 5, 1 and 5 bytes give "hello", " " and "world": 11 bytes in all, with the trailer dropped.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: "
        "1\r\n\r\n";
    // The cases cover a length with extra bytes cut off, equal duplicate lengths, chunking,
    // reading to close for HTTP/1.0 and for an unknown coding, a 100 skipped before the final 201,
    // a 204 whose Content-Length is ignored, and a 503 passed on like any other status.
    struct framing_case {
        const char* name;
        std::string answer;
        bool paced;
        int status;
        std::string body;
    } cases[] = {
        {"a length, bytes after it dropped", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, 200, "hello"},
        {"two equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", false, 200, "ok"},
        {"chunked, with an extension and a trailer", chunked, false, 200, "hello world"},
        {"chunked, a byte at a time", chunked, true, 200, "hello world"},
        {"until the connection ends", "HTTP/1.0 200 OK\r\n\r\nall of it", false, 200, "all of it"},
        {"another coding, until the connection ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", false, 200, "raw"},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false,
         201, "ok"},
        {"no body with 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, ""},
        {"an error status passes as any other", "HTTP/1.1 503 Unavailable\r\nContent-Length: 7\r\n\r\nLoading", false, 503,
         "Loading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, since each answers once and closes.
        raw_upstream server = answering(c.answer, c.paced);
        // The status is known once the call returns, before any of the body is read.
        auto answer = call_model_server(server.port(), "/v1/chat/completions", "{}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status(), c.status);
        auto body = read_all(*answer);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, c.body);
    }
}

TEST(ModelServerCall, HeadersAreFoundByAnyCaseAndOnlyAsPlainText) {
    // "Content-TYPE" with spaces around its value must match a lowercase lookup and come back
    // trimmed. A value with non-ASCII bytes is treated like a missing header.
    raw_upstream server = answering("HTTP/1.1 200 OK\r\nContent-TYPE:  text/event-stream \r\nX-Bad: caf\xC3\xA9\r\n\r\n");
    auto answer = call_model_server(server.port(), "/v1/completions", "{}");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->header("content-type"), "text/event-stream");
    EXPECT_EQ(answer->header("x-bad"), std::nullopt);
    EXPECT_EQ(answer->header("x-none"), std::nullopt);
}

// Faults in the head (status line, interim answers, headers) fail the call itself. Faults in the
// body fail a later read, after the intact bytes have been given out; for "okay" under size 2,
// "ok" arrives before the Bad Chunk.
TEST(ModelServerCall, ABrokenAnswerIsAnErrorThatNamesTheRequest) {
    struct broken_case {
        const char* name;
        std::string answer;
        const char* error;         // in the call's error, or else the read's
        std::string before_error;  // what the reads give first
    } cases[] = {
        {"nothing at all", "", "Bad Status: no response head", ""},
        {"not HTTP", "HTP/1.1 200 OK\r\n\r\n", "Bad Status", ""},
        {"a status that is not three digits", "HTTP/1.1 2000 OK\r\n\r\n", "Bad Status", ""},
        {"interim answers that never end",
         [] {
             // Eleven 100 Continue answers come before a proper final 200, so only their number
             // can be at fault.
             std::string s;
             for (int i = 0; i < 11; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
             return s + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
         }(),
         "Bad Status: too many interim answers", ""},
        {"a head that never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a'), "Bad Header", ""},
        {"a line that is no header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "Bad Header", ""},
        {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "Bad Header", ""},
        {"a length that is not digits", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Bad Header", ""},
        {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "ended before its end", "abc"},
        {"a chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "ended before its end", "hel"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", "ended before its end", "ok"},
        {"a size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n", "Bad Chunk", "ok"},
        {"a chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n0\r\n\r\n",
         "Bad Chunk", "ok"},
        {"a size line that never ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(8000, '0'),
         "Bad Chunk", ""},
        {"a trailer without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n",
         "ended before its end", ""},
        {"too many trailer lines",
         [] {
             // The trailer's 101 lines are followed by its closing blank line, so only the number
             // of lines can be at fault.
             std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
             for (int i = 0; i < 101; ++i) s += "T: 1\r\n";
             return s + "\r\n";
         }(),
         "Bad Chunk", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_upstream server = answering(c.answer);
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/embeddings: ";
        auto answer = call_model_server(server.port(), "/v1/embeddings", "{}");
        std::string error;
        std::string before;
        // Once the call succeeds, reads run until one fails; a read of 0 would mean the answer
        // ended cleanly, which ASSERT_GT rejects. before collects what came first.
        if (!answer) {
            error = answer.error();
        } else {
            char buffer[64];
            for (;;) {
                auto n = answer->read(buffer, sizeof buffer);
                if (!n) {
                    error = n.error();
                    break;
                }
                ASSERT_GT(*n, 0u) << "the answer ended as if whole: " << before;
                before.append(buffer, *n);
            }
            // It stays broken.
            EXPECT_FALSE(answer->read(buffer, sizeof buffer));
        }
        EXPECT_TRUE(error.starts_with(url)) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(before, c.before_error);
    }
}

TEST(ModelServerCall, TheRequestCarriesItsBodyWholeAndAsksForTheConnectionToClose) {
    test::stand_in_server server;
    server.route("POST", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::text("{}"); });
    // The sizes are 2 bytes and 3 << 20, which is 3,145,728 bytes.
    for (std::size_t size : {std::size_t{2}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::string body = test::pattern_body(size);
        auto answer = call_model_server(server.port(), "/v1/chat/completions", body);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status(), 200);
        // value_or("?") makes a failed read show up as a wrong body.
        EXPECT_EQ(read_all(*answer).value_or("?"), "{}");
        auto sent = server.requests().back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/v1/chat/completions");
        EXPECT_EQ(sent.header("content-type"), "application/json");
        EXPECT_EQ(sent.header("connection"), "close");
        EXPECT_EQ(sent.body.size(), size);
        // EXPECT_TRUE on == rather than EXPECT_EQ keeps gtest from printing both 3 MiB strings
        // when they differ.
        EXPECT_TRUE(sent.body == body);
    }
}

TEST(ModelServerCall, ABodyMadeWhileItIsSentArrivesWholeOrNeverWhole) {
    test::stand_in_server server;
    server.route("POST", "/v1/*", [](const test::recorded_request&) { return test::stand_in_reply::text("{}"); });
    const std::string body = test::pattern_body(3 << 20);
    // Given in pieces of 1 MiB; `withdrawn` from the third piece on.
    auto pieces = [&](bool withdrawn) {
        // The mutable lambda keeps at and count from call to call, and each call gives the next
        // view of up to 1 << 20 bytes. When withdrawn, the third call returns nullopt after 2 MiB
        // have been given.
        return [&body, withdrawn, at = std::size_t{0}, count = 0]() mutable -> std::optional<std::string_view> {
            if (withdrawn && ++count == 3) return std::nullopt;
            std::string_view piece = std::string_view(body).substr(at, 1 << 20);
            at += piece.size();
            return piece;
        };
    };
    // The 3 MiB body is given in three 1 MiB pieces.
    auto whole = call_model_server(server.port(), "/v1/chat/completions", body.size(), pieces(false));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(read_all(*whole).value_or("?"), "{}");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(server.requests().back().body == body);

    auto withdrawn = call_model_server(server.port(), "/v1/chat/completions", body.size(), pieces(true));
    // Withdrawal fails the call, with "withdrawn" in its error.
    ASSERT_FALSE(withdrawn);
    EXPECT_NE(withdrawn.error().find("withdrawn"), std::string::npos) << withdrawn.error();
    // A body that ends short of its length is withdrawn too.
    auto short_body = call_model_server(server.port(), "/v1/chat/completions", body.size() + 1, pieces(false));
    // After its three pieces the source returns an empty view, which leaves the declared length
    // one byte short.
    EXPECT_FALSE(short_body);
    // Neither the withdrawn body nor the short one shows up as a recorded request.
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace kva
