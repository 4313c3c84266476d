#include "gateway/request_intake.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/text.hpp"
#include "gateway/chunked_coding.hpp"
#include "platform/allocator.hpp"

namespace kva {
namespace {

using handled = httplib::Server::HandlerResponse;

// A body from this size on asks for large pages (see `prefer_huge_pages`).
constexpr std::uint64_t huge_body = 8u << 20;
// A chunked body grows in place up to this size; past it, it has room for
// the whole size limit.
constexpr std::uint64_t chunked_body_step = 1u << 20;

bool carries_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    auto length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// "." or "..", each dot also written "%2e".
bool is_dot_segment(std::string_view segment) {
    int dots = 0;
    for (; !segment.empty() && dots < 3; ++dots) {
        if (segment.front() == '.') segment.remove_prefix(1);
        else if (segment.starts_with("%2e") || segment.starts_with("%2E")) segment.remove_prefix(3);
        else return false;
    }
    return segment.empty() && dots > 0 && dots < 3;
}

// One line of a chunked body's framing (a chunk's size, or a trailer line)
// without its line end; none when the client fails to send it in time or
// it runs past `max_chunk_line`.
std::optional<std::string> read_framing_line(client_stream& in) {
    std::string line;
    char c = 0;
    while (line.size() <= max_chunk_line) {
        if (in.read(&c, 1) != 1) return std::nullopt;
        if (c == '\n') {
            if (line.ends_with('\r')) line.pop_back();
            return line;
        }
        line += c;
    }
    return std::nullopt;
}

// `n` more bytes of the connection onto `out`; false when the client fails
// to send them in time.
bool read_exactly(client_stream& in, std::string& out, std::uint64_t n) {
    while (n > 0) {
        ssize_t got = 0;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 20));
        // The new room is not filled in first: the bytes land in it directly.
        out.resize_and_overwrite(out.size() + want, [&](char* data, std::size_t size) {
            got = in.read(data + size - want, want);
            return size - want + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        });
        if (got <= 0) return false;
        n -= static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> chunk_size(std::string_view line) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size(); ++digits) {
        int d = hex_digit(line[digits]);
        if (d < 0) break;
        if (digits == 15) return std::nullopt;  // past any size a body may have
        size = size * 16 + static_cast<std::uint64_t>(d);
    }
    std::string_view rest = line.substr(digits);
    if (digits == 0 || !(rest.empty() || trim_ascii_start(rest, " \t").starts_with(';'))) return std::nullopt;
    return size;
}

std::optional<body_failure> read_chunked_body(client_stream& in, std::string& out, std::uint64_t max_body) {
    for (;;) {
        auto line = read_framing_line(in);
        if (!line) return body_failure::unreadable;
        auto size = chunk_size(*line);
        if (!size) return body_failure::unreadable;
        if (*size == 0) break;
        if (*size > max_body - out.size()) return body_failure::too_large;
        // Past a small size the room for the whole limit is taken at once:
        // its pages cost nothing until written, while growing by doubling
        // would copy the body each time and hold it twice.
        if (out.size() + *size > out.capacity()) {
            bool small = out.size() + *size <= chunked_body_step;
            out.reserve(small ? std::max<std::uint64_t>(out.capacity() * 2, out.size() + *size) : max_body);
            if (!small) prefer_huge_pages(out.data(), out.capacity());
        }
        if (!read_exactly(in, out, *size)) return body_failure::unreadable;
        auto end = read_framing_line(in);
        if (!end || !end->empty()) return body_failure::unreadable;
    }
    // The trailer's fields are dropped, as few and as short as a head's.
    for (std::size_t lines = 0;; ++lines) {
        auto line = read_framing_line(in);
        if (!line || lines > max_trailer_lines) return body_failure::unreadable;
        if (line->empty()) return std::nullopt;
    }
}

handled normalise_request(const httplib::Request& request, request_context* context) {
    auto& req = const_cast<httplib::Request&>(request);
    if (context) context->method = req.method;
    // The library would compress answers on its own (buffering a stream and
    // changing relayed bytes); answers go out exactly as made.
    req.headers.erase("Accept-Encoding");
    // Nor does it slice answers into ranges.
    req.headers.erase("Range");
    // It would inflate a compressed body without a limit: the coding is kept
    // aside and the body stays as sent.
    if (context) context->content_encoding = req.get_header_value("Content-Encoding");
    req.headers.erase("Content-Encoding");
    req.ranges.clear();
    // The body is relayed as bytes whatever its type: the library would parse
    // a form or a multipart body itself (and refuse a form over 8 KiB).
    req.headers.erase("Content-Type");
    if (context) context->connection.begin_body();
    if (!carries_body(req)) {
        // Without a length the library would read a POST-like body until the
        // client closes; a request that announces none has none.
        req.headers.erase("Content-Length");
        req.set_header("Content-Length", "0");
    } else if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
        req.method = "POST";
    }
    return handled::Unhandled;
}

std::expected<std::string, body_failure> read_body(const httplib::Request& req, request_context& context,
                                                   std::uint64_t max_body) {
    std::string body;
    std::optional<body_failure> failed;
    if (!req.has_header("Transfer-Encoding")) {
        std::uint64_t length = std::min(announced_length(req), max_body);
        body.reserve(length);
        if (length >= huge_body) prefer_huge_pages(body.data(), body.capacity());
        if (!context.connection.read_body_into(body, length)) failed = body_failure::unreadable;
    } else if (!ascii_iequals(trim_ascii(req.get_header_value("Transfer-Encoding"), " \t"), "chunked")) {
        failed = body_failure::unreadable;  // no other coding is taken off
    } else {
        failed = read_chunked_body(context.connection, body, max_body);
    }
    context.connection.begin_serving();
    if (!failed) return body;
    context.connection.break_off();
    return std::unexpected(*failed);
}

std::uint64_t announced_length(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return 0;
    return parse_decimal_u64(req.get_header_value("Content-Length"));
}

bool is_coded(const request_context& context) {
    return !context.content_encoding.empty() && !ascii_iequals(context.content_encoding, "identity");
}

std::string path_of(const httplib::Request& req) {
    const std::string& target = req.target;
    return target.substr(0, target.find('?'));
}

bool has_dot_segment(std::string_view path) {
    for (;;) {
        auto end = path.find('/');
        if (is_dot_segment(path.substr(0, end))) return true;
        if (end == std::string_view::npos) return false;
        path.remove_prefix(end + 1);
    }
}

bool has_control_byte(std::string_view path) {
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (control(static_cast<unsigned char>(path[i]))) return true;
        if (path[i] == '%' && i + 2 < path.size()) {
            int high = hex_digit(path[i + 1]), low = hex_digit(path[i + 2]);
            if (high >= 0 && low >= 0 && control(static_cast<unsigned char>(high * 16 + low))) return true;
        }
    }
    return false;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool routable_method(const std::string& method) {
    for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
        if (method == m) return true;
    return false;
}

}  // namespace kva
