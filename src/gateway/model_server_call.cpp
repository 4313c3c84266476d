#include "gateway/model_server_call.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "gateway/chunked_coding.hpp"
#include "platform/fd_io.hpp"
#include "platform/sockets.hpp"

namespace kva {
namespace {

// An answer's head is refused past this size (a model server's is a few
// hundred bytes).
constexpr std::size_t max_answer_head = 64 * 1024;
// Interim answers (1xx) before the real one are refused past this many.
constexpr int max_interim_answers = 10;
// The most taken from the connection at once: what has arrived.
constexpr std::size_t receive_size = 64 * 1024;
// A connect, or a send of the request, that makes no progress for this long
// fails: a model server that takes nothing is stuck, not slow. How long the
// answer takes is not bounded (a long prompt is evaluated before the head).
constexpr auto send_stall = std::chrono::seconds(15);
// A body up to this size leaves in the same write as the head.
constexpr std::size_t joined_body = 64 * 1024;
// Why a request whose body was made while it was sent was not sent whole.
constexpr std::string_view body_withdrawn = "the request's body was withdrawn";
// Why an answer was left before its end.
constexpr std::string_view client_gone = "the client went away";

std::string request_head(std::uint16_t port, const std::string& path, std::size_t length) {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUser-Agent: " + http_user_agent + "\r\nAccept: */*\r\nContent-Type: application/json\r\n";
    // The server closes the connection after its answer, so an answer's end
    // is also where its connection ends (nothing of it can linger).
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    return head;
}

// The next line of `text` from `at` (without its line end), moving `at`
// past it; none when no line end has arrived.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<std::string> model_server_answer::header(std::string_view name) const {
    for (const auto& [key, value] : headers_)
        if (ascii_iequals(key, name)) return is_header_text(value) ? std::optional(value) : std::nullopt;
    return std::nullopt;
}

std::unexpected<std::string> model_server_answer::broken(std::string_view what) {
    failure_ = url_ + ": " + std::string(what);
    return fail(*failure_);
}

result<std::size_t> model_server_answer::receive() {
    // What is left is a part of a line or of a chunk, a few bytes.
    in_.erase(0, at_);
    at_ = 0;
    if (client_ >= 0 && wait_readable_unless_ended(fd_.get(), client_) == wait_outcome::over)
        return fail(std::string(client_gone));
    std::size_t before = in_.size();
    result<std::size_t> got = 0;
    in_.resize_and_overwrite(before + receive_size, [&](char* data, std::size_t) {
        got = read_some(fd_.get(), data + before, receive_size);
        return before + (got ? *got : 0);
    });
    return got;
}

kva::status model_server_answer::read_head() {
    for (int interim = 0;;) {
        auto end = in_.find("\r\n\r\n", at_);
        if (end != std::string::npos) {
            std::string_view head(in_.data() + at_, end + 2 - at_);
            at_ = end + 4;
            KVA_CHECK(take_head(head));
            // An interim answer (1xx) is followed by the real one.
            bool is_interim = status_ >= 100 && status_ < 200 && status_ != 101;
            if (is_interim && ++interim > max_interim_answers) return broken("Bad Status: too many interim answers");
            if (is_interim) continue;
            return choose_framing();
        }
        if (arrived() > max_answer_head) return broken("Bad Header: the answer's head is too large");
        auto got = receive();
        if (!got) return broken("Network Error: " + got.error());
        if (*got == 0) return broken("Bad Status: no response head");
    }
}

kva::status model_server_answer::take_head(std::string_view head) {
    std::size_t at = 0;
    auto status_line = next_line(head, at).value_or("");
    // "HTTP/1.x 200 ..."
    bool sound = status_line.size() >= 12 && status_line.starts_with("HTTP/1.") && status_line[8] == ' ' &&
                 std::all_of(status_line.begin() + 9, status_line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
                 (status_line.size() == 12 || status_line[12] == ' ');
    if (!sound) return broken("Bad Status: " + std::string(status_line.substr(0, 100)));
    status_ = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
    headers_.clear();
    while (auto line = next_line(head, at)) {
        auto colon = line->find(':');
        if (colon == std::string_view::npos || colon == 0) return broken("Bad Header: " + std::string(line->substr(0, 100)));
        headers_.emplace_back(std::string(trim_ascii(line->substr(0, colon), " \t")),
                              std::string(trim_ascii(line->substr(colon + 1), " \t")));
    }
    return {};
}

kva::status model_server_answer::choose_framing() {
    if (status_ < 200 || status_ == 204 || status_ == 304) {
        framing_ = framing::none;
        ended_ = true;
        return {};
    }
    if (auto coding = header("transfer-encoding")) {
        std::string_view codings(*coding);
        std::string_view last = trim_ascii(codings.substr(codings.rfind(',') + 1), " \t");
        // Any other last coding leaves the body's end to the connection's.
        framing_ = ascii_iequals(last, "chunked") ? framing::chunked : framing::until_close;
        return {};
    }
    std::optional<std::string> length;
    for (const auto& [key, value] : headers_) {
        if (!ascii_iequals(key, "content-length")) continue;
        bool digits = !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || (length && *length != value)) return broken("Bad Header: Content-Length: " + value.substr(0, 100));
        length = value;
    }
    if (!length) return {};
    framing_ = framing::length;
    left_ = parse_decimal_u64(*length);
    ended_ = left_ == 0;
    return {};
}

result<std::size_t> model_server_answer::read(char* buffer, std::size_t size) {
    for (;;) {
        std::size_t n = take(buffer, size);
        if (n > 0 || ended_ || size == 0) return n;
        if (failure_) return fail(*failure_);
        auto got = receive();
        if (!got) return broken("Network Error: " + got.error());
        if (*got > 0) continue;
        if (framing_ != framing::until_close) return broken("Network Error: the answer ended before its end");
        ended_ = true;
        return 0;
    }
}

std::size_t model_server_answer::take(char* out, std::size_t size) {
    if (failure_ || ended_) return 0;
    return framing_ == framing::chunked ? take_chunked(out, size) : take_raw(out, size);
}

std::size_t model_server_answer::take_raw(char* out, std::size_t size) {
    std::size_t n = std::min(size, arrived());
    if (framing_ == framing::length) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    std::memcpy(out, in_.data() + at_, n);
    at_ += n;
    if (framing_ == framing::length) {
        left_ -= n;
        ended_ = left_ == 0;
    }
    return n;
}

std::size_t model_server_answer::take_chunked(char* out, std::size_t size) {
    std::size_t given = 0;
    // A framing fault breaks the answer; what came before it is still given.
    auto stop = [&](std::string_view why) {
        (void)broken(why);
        return given;
    };
    std::string_view text(in_);
    for (;;) {
        if (part_ == chunk_part::data) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>({left_, arrived(), size - given}));
            std::memcpy(out + given, in_.data() + at_, n);
            at_ += n, given += n, left_ -= n;
            if (left_ > 0) return given;
            part_ = chunk_part::data_end;
        }
        std::size_t at = at_;
        auto line = next_line(text, at);
        if (!line) return arrived() > max_chunk_line ? stop("Bad Chunk: a framing line is too long") : given;
        at_ = at;
        if (line->size() > max_chunk_line) return stop("Bad Chunk: a framing line is too long");
        if (part_ == chunk_part::data_end) {
            if (!line->empty()) return stop("Bad Chunk: no line end after a chunk");
            part_ = chunk_part::size_line;
        } else if (part_ == chunk_part::size_line) {
            auto announced = chunk_size(*line);
            if (!announced) return stop("Bad Chunk: " + std::string(line->substr(0, 100)));
            left_ = *announced;
            part_ = left_ == 0 ? chunk_part::trailers : chunk_part::data;
        } else if (line->empty()) {  // the trailer's end
            ended_ = true;
            return given;
        } else if (++trailers_ > max_trailer_lines) {
            return stop("Bad Chunk: too many trailer lines");
        }
    }
}

template <class SendBody>
result<model_server_answer> model_server_answer::call(std::uint16_t port, const std::string& path, std::uint64_t length,
                                                      int client, SendBody send_body) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto fd = connect_loopback(port, send_stall);
    if (!fd) return fail(url + ": Connection Failed: " + fd.error());
    model_server_answer answer(unique_fd(*fd), std::move(url), client);
    std::string head = request_head(port, path, length);
    kva::status sent = send_body(answer.fd_.get(), head);
    if (!sent && sent.error() == body_withdrawn) return fail(answer.url_ + ": " + std::string(body_withdrawn));
    // A server may answer (and close) without taking the whole request: its
    // answer is what the client gets.
    if (kva::status read = answer.read_head(); !read)
        return fail(sent ? read.error() : answer.url_ + ": Network Error: " + sent.error());
    return answer;
}

result<model_server_answer> call_model_server(std::uint16_t port, const std::string& path, std::string_view body, int client) {
    return model_server_answer::call(port, path, body.size(), client, [&](int fd, std::string& head) -> kva::status {
        if (body.size() <= joined_body) return send_all(fd, head.append(body));
        KVA_CHECK(send_all(fd, head));
        return send_all(fd, body);
    });
}

result<model_server_answer> call_model_server(std::uint16_t port, const std::string& path, std::uint64_t length,
                                              const body_pieces& body, int client) {
    return model_server_answer::call(port, path, length, client, [&](int fd, const std::string& head) -> kva::status {
        KVA_CHECK(send_all(fd, head));
        for (std::uint64_t sent = 0; sent < length;) {
            auto piece = body();
            if (!piece || piece->empty()) return fail(std::string(body_withdrawn));
            KVA_CHECK(send_all(fd, *piece));
            sent += piece->size();
        }
        return {};
    });
}

}  // namespace kva
