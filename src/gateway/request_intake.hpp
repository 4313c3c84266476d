#pragma once
// What the gateway does to a client's request before it is routed: the HTTP
// library's request normalised (methods, codings and headers the library
// would act on by itself), the body read under the connection's limits, and
// the checks of a path that is passed on to a model server.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/client_stream.hpp"

namespace kva {

// What the gateway keeps about a request being served: its connection (whose
// read limits follow the request's phases), the method the client sent (a
// request with a body reaches the library as a POST, see
// `normalise_request`), the
// body's content coding (kept from the library, which would inflate it), and
// whether one of the gateway's handlers answered it.
struct request_context {
    client_stream& connection;
    std::string method;
    std::string content_encoding;
    bool handled = false;
};

// Runs before the body is read and before the library picks a handler.
// The request object belongs to the library's worker and is not const there.
// The library reads a body only for POST-like methods: a GET, HEAD or
// OPTIONS that carries one is handed on as a POST, its real method kept in
// `context`.
httplib::Server::HandlerResponse normalise_request(const httplib::Request& request, request_context* context);

// Why a request's body was not read whole.
enum class body_failure {
    unreadable,  // broken framing, or too slow
    too_large,   // a chunked body that passed the size limit
};

// The request's body, read once from the connection: one with a length
// into a string of that size (which the caller has held to `max_body`), a
// chunked one without its framing, given up as soon as it passes
// `max_body`. On failure the connection carries no further request.
std::expected<std::string, body_failure> read_body(const httplib::Request& req, request_context& context, std::uint64_t max_body);

// A chunked body's chunks, from `in` onto `out`, up to `max_body` bytes in
// all; every line of its framing is bounded (the HTTP library's reader
// holds a line however long it runs). Nothing when the body ended whole.
std::optional<body_failure> read_chunked_body(client_stream& in, std::string& out, std::uint64_t max_body);

// The length a request's head announces for its body: 0 for none or a
// chunked one.
std::uint64_t announced_length(const httplib::Request& req);

// Whether a request's body comes with a coding other than "identity".
bool is_coded(const request_context& context);

// The request target up to its first "?".
std::string path_of(const httplib::Request& req);

// Whether a path holds a dot segment: the HTTP client would resolve it and
// reach a path outside "/v1/".
bool has_dot_segment(std::string_view path);

// Whether a path holds a control byte, as sent or percent-encoded: the
// model server would see a different path (or none).
bool has_control_byte(std::string_view path);

// The text with each "%XY" turned into its byte.
std::string percent_decoded(std::string_view text);

// The methods the library hands to the gateway; it refuses others itself.
bool routable_method(const std::string& method);

}  // namespace kva
