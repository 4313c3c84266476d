#pragma once
// A small HTTP server on 127.0.0.1 (port chosen by the system) that plays a
// remote host in tests: the test gives the routes, the server records every
// request it receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kva::test {

struct recorded_request {
    std::string method;
    std::string path;    // decoded path, without the query
    std::string target;  // the request target exactly as sent
    std::string query;   // the raw query string after "?" ("" when none)
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int remote_port = 0;  // tells connections apart

    // First header of that name (case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// Writes body bytes to the connection; false once the client has gone.
using body_writer = std::function<bool(std::string_view bytes)>;

enum class body_framing {
    length,       // "content-length" (of `body`, or `announced_length` for a stream)
    chunked,      // "transfer-encoding: chunked"
    until_close,  // neither: the body ends when the connection closes
};

struct stand_in_reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;

    body_framing framing = body_framing::length;
    // A streamed body instead of `body`: `stream` writes it and answers
    // false to cut the connection where it stands (a truncated body).
    std::function<bool(const body_writer&)> stream;
    std::uint64_t announced_length = 0;  // for a stream with body_framing::length

    static stand_in_reply text(std::string body, int status = 200);
    static stand_in_reply json(std::string body, int status = 200);
    static stand_in_reply redirect(std::string location, int status = 302);
};

using stand_in_route = std::function<stand_in_reply(const recorded_request&)>;

class stand_in_server {
public:
    stand_in_server();   // listening when constructed
    ~stand_in_server();  // stops and joins
    stand_in_server(const stand_in_server&) = delete;
    stand_in_server& operator=(const stand_in_server&) = delete;

    // Answers `method` ("*" for any) on `path`; a path ending in "*" matches
    // every path that starts with the part before it. Later routes win.
    // Unrouted requests get 404. Routes may be added while serving.
    void route(std::string method, std::string path, stand_in_route handler);

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "") const;

    std::vector<recorded_request> requests() const;
    std::size_t request_count() const;

    // For a route that must hold its connection (a silent server): waits
    // until `limit` passes or the server is stopping; true when stopping.
    bool wait_for_stop(std::chrono::milliseconds limit) const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace kva::test
