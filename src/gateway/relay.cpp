#include "gateway/relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "gateway/answers.hpp"
#include "gateway/gateway.hpp"
#include "gateway/model_server_call.hpp"

namespace kva {
namespace {

// A relayed answer goes out in chunks of at most this many bytes, each sent
// as soon as its bytes have arrived from the model server.
constexpr std::size_t relay_chunk_size = 8192;
// The most taken from the model server's answer at once.
constexpr std::size_t relay_read_size = 64 * 1024;
// While a model server streams events in small pieces faster than this (its
// last piece came within this time of asking, and filled less than a chunk),
// the relay waits this long before taking more, so that what came meanwhile
// leaves together: a model streaming thousands of tokens a second on the CPU
// is interrupted by the relay and its client a few hundred times a second
// instead of once per token. A piece is late by at most this much (far
// below a screen's frame). The first two pieces (a short answer is often
// whole in the first), a slower stream, large pieces and any answer that is
// not an event stream (one body, whose end would only be put off) go on at
// once.
constexpr auto relay_pace = std::chrono::milliseconds(2);

// How an event stream's pieces are spaced for its client: after the first
// two pieces at most one write per `every` (what came meanwhile leaves
// together), or, with `every` zero, grouped only while pieces come faster
// than `relay_pace`.
struct event_spacing {
    std::chrono::milliseconds every{0};
    std::chrono::steady_clock::time_point last_write{};
    int written = 0;
    bool fast = false;

    // Waits, before the next read, as the spacing asks.
    void before_read() const {
        if (every.count() && written >= 2) std::this_thread::sleep_until(last_write + every);
        else if (fast) std::this_thread::sleep_for(relay_pace);
    }
    // A read of `n` bytes, which waited `waited` for them, was written.
    void wrote(std::size_t n, std::chrono::steady_clock::duration waited) {
        fast = written > 0 && n < relay_chunk_size && waited < relay_pace;
        last_write = std::chrono::steady_clock::now();
        ++written;
    }
};

// `bytes` in the chunked transfer coding, as chunks of at most
// `relay_chunk_size` bytes, replacing what `out` held.
void frame_chunks(std::string_view bytes, std::string& out) {
    out.clear();
    while (!bytes.empty()) {
        std::size_t size = std::min(bytes.size(), relay_chunk_size);
        char line[20];
        int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
        out.append(line, static_cast<std::size_t>(length));
        out.append(bytes.substr(0, size));
        out.append("\r\n");
        bytes.remove_prefix(size);
    }
}

bool carries_no_answer_body(int status) { return status < 200 || status == 204 || status == 304; }

// The three headers of a relayed answer.
void relayed_headers(httplib::Response& res, const std::string& type) {
    set_content_type(res, type);
    res.set_header("access-control-allow-origin", "*");
    res.set_header("cache-control", "no-cache");
}

// Passes the model server's answer on: its status, its media type, and its
// body as it arrives.
void answer_with(model_server_answer upstream, const httplib::Request& req, httplib::Response& res, const std::string& method,
                 std::chrono::milliseconds event_every) {
    std::string type = relayed_media_type(upstream.header("content-type"));
    res.status = upstream.status();
    if (method == "HEAD" || carries_no_answer_body(res.status)) {
        relayed_headers(res, type);
        return;
    }
    if (req.version == "HTTP/1.0") {
        // No chunked encoding in HTTP/1.0: the whole body, with its length.
        std::string whole;
        char buffer[64 * 1024];
        for (;;) {
            auto n = upstream.read(buffer, sizeof buffer);
            if (!n) return answer_error(res, 502, api_error(n.error()));
            if (*n == 0) break;
            whole.append(buffer, *n);
        }
        res.set_content(whole, type.c_str());
        relayed_headers(res, type);
        return;
    }
    auto source = std::make_shared<model_server_answer>(std::move(upstream));
    // The chunks are framed here rather than by the library, so that the
    // chunks of bytes that arrived together leave in one write.
    bool events = type == "text/event-stream";
    res.set_content_provider(type.c_str(), [source, events, event_every](std::size_t, httplib::DataSink& sink) {
        std::vector<char> buffer(relay_read_size);
        std::string framed;
        event_spacing spacing{.every = event_every};
        for (;;) {
            if (events) spacing.before_read();
            // Whatever the model server has sent by now, at least a byte.
            auto asked = std::chrono::steady_clock::now();
            auto n = source->read(buffer.data(), buffer.size());
            auto waited = std::chrono::steady_clock::now() - asked;
            // A model server that breaks off mid-body: the client's stream
            // ends without its closing chunk, so it sees the cut.
            if (!n) return false;
            if (*n == 0) break;
            frame_chunks(std::string_view(buffer.data(), *n), framed);
            // The client went away: returning drops the model server's
            // connection, which stops its generation.
            if (!sink.write(framed.data(), framed.size())) return false;
            spacing.wrote(*n, waited);
        }
        if (!sink.write("0\r\n\r\n", 5)) return false;
        sink.done();
        return true;
    });
    res.set_header("Transfer-Encoding", "chunked");
    relayed_headers(res, type);
}

}  // namespace

std::string relayed_media_type(const std::optional<std::string>& content_type) {
    if (!content_type) return "text/plain";
    std::string_view type(*content_type);
    type = type.substr(0, type.find(';'));
    type = trim_ascii(type, " \t");
    return type.empty() ? std::string("text/plain") : std::string(type);
}

bool relay_to_model_server(std::uint16_t port, const std::string& path, std::string body, int client, const httplib::Request& req,
                           httplib::Response& res, const std::string& method, std::chrono::milliseconds event_every) {
    auto answer = call_model_server(port, path, body, client);
    body = std::string();  // a large body is not held while the answer streams
    return pass_on(std::move(answer), req, res, method, event_every);
}

bool pass_on(result<model_server_answer> sent, const httplib::Request& req, httplib::Response& res, const std::string& method,
             std::chrono::milliseconds event_every) {
    if (!sent) {
        answer_error(res, 502, api_error(sent.error()));
        return false;
    }
    answer_with(std::move(*sent), req, res, method, event_every);
    return true;
}

}  // namespace kva
