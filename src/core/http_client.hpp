#pragma once
// The one HTTP client of the process: every outbound request (update check,
// hub, runtime listing, health probes, the gateway's forwards) goes through
// `http_agent()`. Requests block the calling thread; responses are read as a
// stream, as text (capped) or as JSON.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

inline constexpr const char* http_user_agent = "kalvoren-agent/" KVA_VERSION;
// The largest body `into_string` accepts (10 MiB).
inline constexpr std::size_t http_text_limit = 10 * 1024 * 1024;
// The largest body `into_json` accepts (8 MiB): the biggest listing read this
// way (a hub repository's whole tree, ten runtime releases with their assets)
// is well under 1 MiB, and a body that keeps coming must not fill memory.
inline constexpr std::size_t http_json_limit = 8 * 1024 * 1024;
// How long a watched transfer may receive nothing before it fails, unless
// the client is told otherwise.
inline constexpr std::chrono::seconds http_default_stall_limit{60};
// Redirect responses allowed in one chain, the last of them failing: four
// are followed, the fifth is an error.
inline constexpr int http_redirect_limit = 5;

using http_header = std::pair<std::string, std::string>;

// Why a body could not be had as JSON. A caller that explains the cases
// apart compares the kind, never the text.
enum class http_body_failure {
    read,       // the transfer failed (a time-out, a cut): the client's text
    too_large,  // past `http_json_limit`: `http_too_large_text`
    not_json,   // it does not parse: "Failed to read JSON: " and the reader's message
};
struct http_body_error {
    http_body_failure kind = http_body_failure::read;
    std::string text;  // what the user sees
};

struct http_request {
    std::string method = "GET";
    std::string url;
    std::vector<http_header> headers;
    // Bounds the whole request, every body read included however the body
    // keeps coming; none by default (only the connect time-out applies).
    std::optional<std::chrono::milliseconds> timeout;
    // A download has no overall time-out (a large file on a slow link takes
    // long), but one that receives nothing for the client's stall limit, the
    // wait for its head included, is dead: it fails with `http_stall_text`.
    // Off by default: a model may think for minutes before its first byte.
    bool fail_when_stalled = false;

    // Adds a header, replacing one of the same name (ASCII case ignored).
    http_request& header(std::string_view name, std::string_view value);
};

// A response whose head has arrived; the body is read from the connection
// on demand. Move-only; dropping it ends the transfer.
class http_response {
public:
    struct transfer;  // the connection behind it (http_client.cpp)

    explicit http_response(std::unique_ptr<transfer> t);
    http_response(http_response&&) noexcept;
    http_response& operator=(http_response&&) noexcept;
    ~http_response();

    int status() const;
    // The URL that answered (the last one of a redirect chain).
    const std::string& url() const;
    // The first header of that name (ASCII case ignored), trimmed; absent
    // when its value holds anything but tab and visible ASCII.
    std::optional<std::string> header(std::string_view name) const;

    // Up to `size` bytes of the body; 0 at its end. A body shorter than its
    // content-length or a broken chunked body is an error, never an end.
    result<std::size_t> read(char* buffer, std::size_t size);
    // The whole body as text: at most `http_text_limit` bytes ("response too
    // big for into_string"), invalid UTF-8 replaced by U+FFFD.
    result<std::string> into_string();
    // The whole body as one JSON value, at most `http_json_limit` bytes.
    std::expected<json, http_body_error> into_json();

private:
    std::unique_ptr<transfer> t_;
};

// A failed request. A status error (status 400 or more) carries the whole
// response, body unread; a transport error carries none.
struct http_error {
    std::string text;
    int status = 0;                         // 0 for a transport error
    std::optional<http_response> response;  // set for a status error
};

using http_result = std::expected<http_response, http_error>;

class http_client {
public:
    http_client();
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Sends the request (with `body` when given) and waits for the response
    // head, following redirects itself.
    http_result send(const http_request& request, std::optional<std::string> body = std::nullopt);
    // The same with a body of `length` bytes that is made while it is sent:
    // `read` fills up to `size` bytes of `buffer` (waiting for them if need
    // be) and answers how many, or nothing to abort the request, so that the
    // server never sees it whole. It is called from this thread only.
    struct body_source {
        std::uint64_t length = 0;
        std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> read;
    };
    http_result send(const http_request& request, body_source body);

    // The stall limit of requests with `fail_when_stalled` (whole seconds,
    // at least one); tests shorten it.
    void set_stall_limit(std::chrono::seconds limit);
    std::chrono::seconds stall_limit() const;

    struct pool;

private:
    http_result send_with(const http_request& request, std::optional<std::string> body, body_source source);
    std::unique_ptr<pool> pool_;
    std::atomic<std::int64_t> stall_seconds_{http_default_stall_limit.count()};
};

// "the download stalled: no data for N s".
std::string http_stall_text(std::chrono::seconds limit);

// "URL: Too Large: the answer is larger than N MiB", the failure of a body
// past its reader's limit.
std::string http_too_large_text(std::string_view url, std::size_t limit);

// The process-wide client, created on first use (once, even when several
// threads ask at the same moment).
http_client& http_agent();

// Shorthand for callers that only need an error text.
inline result<http_response> http_send_text(const http_request& request, std::optional<std::string> body = std::nullopt) {
    auto answer = http_agent().send(request, std::move(body));
    if (!answer) return fail(std::move(answer.error().text));
    return std::move(*answer);
}

// The "content-length" of a response as an unsigned decimal (one leading
// "+" allowed); 0, meaning unknown, when absent, malformed or too large, or
// when the body is compressed (it is read decoded, so its length differs).
std::uint64_t content_length_of(const http_response& response);

}  // namespace kva
