#include "gateway/connections.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "platform/fd_io.hpp"
#include "platform/scheduling.hpp"

namespace kva {
namespace {

using steady = std::chrono::steady_clock;

// A connection that carries no further request (refused, or served with a
// request body left unread) is read, and what it sends dropped, this long
// after its answer, so that closing it does not reset the answer away before
// the client has read it.
constexpr auto drain_time = std::chrono::seconds(2);
// Deadlines are looked at this often (a head's limit is seconds).
constexpr auto sweep_interval = std::chrono::milliseconds(50);
// Accepting pauses at least and at most this long after the system ran
// short of descriptors, buffers or memory, doubling while it stays short.
constexpr auto shortest_backoff = std::chrono::milliseconds(10);
constexpr auto longest_backoff = std::chrono::milliseconds(1000);
// The most taken from one connection per turn.
constexpr std::size_t receive_size = 16 * 1024;

bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

head_verdict malformed(std::string_view problem) { return {.outcome = head_verdict::malformed, .problem = problem}; }

}  // namespace

head_verdict read_head(std::string_view bytes) {
    std::size_t at = 0;
    std::size_t lines = 0;
    std::string_view length;
    bool has_length = false, has_transfer_encoding = false;
    for (;;) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos || end >= max_head_bytes)
            return {.outcome =
                        std::min(end, bytes.size()) >= max_head_bytes ? head_verdict::too_large : head_verdict::incomplete};
        std::string_view line = bytes.substr(at, end + 1 - at);
        at = end + 1;
        if (line == "\r\n" && lines > 0) break;
        if (++lines > max_header_lines + 1) return {.outcome = head_verdict::too_large};
        if (lines == 1) continue;  // the request line: the HTTP layer parses it
        // The HTTP layer skips a line without its CR, and takes a name with a
        // space before the colon for another header: either way a client
        // could hide a length from it.
        if (!line.ends_with("\r\n")) return malformed("header line without CRLF");
        line.remove_suffix(2);
        if (line.starts_with(' ') || line.starts_with('\t')) return malformed("folded header line");
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return malformed("bad header name");
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_ascii(line.substr(colon + 1), " \t");
        if (ascii_iequals(name, "Content-Length")) {
            if (!all_digits(value) || (has_length && value != length)) return malformed("bad Content-Length");
            has_length = true;
            length = value;
        } else if (ascii_iequals(name, "Transfer-Encoding")) {
            has_transfer_encoding = true;
        }
    }
    if (has_length && has_transfer_encoding) return malformed("Content-Length with Transfer-Encoding");
    bool no_length = !has_length || length.find_first_not_of('0') == std::string_view::npos;
    return {.outcome = head_verdict::whole, .size = at, .bodiless = no_length && !has_transfer_encoding};
}

connection_hub::connection_hub(int listen_fd, hub_options options) : listen_fd_(listen_fd), options_(std::move(options)) {
    // Accepting goes on until nothing waits, which a blocking socket would never say.
    set_nonblocking(listen_fd_);
    watched_.add(listen_fd_);
    watched_.add(wake_.fd());
    thread_ = std::thread([this] { run(); });
}

connection_hub::~connection_hub() { stop(); }

void connection_hub::stop() {
    {
        std::lock_guard lock(returns_mutex_);
        closed_ = true;
    }
    wake_.raise();
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, state] : pending_) close_connection(fd);
    pending_.clear();
    std::lock_guard lock(returns_mutex_);
    for (auto& [fd, state] : returns_) close_connection(fd);
    returns_.clear();
}

void connection_hub::give_back(int fd, std::string leftover, std::size_t served) {
    {
        std::lock_guard lock(returns_mutex_);
        if (!closed_) {
            auto deadline = steady::now() + options_.keep_alive;
            returns_.emplace_back(fd, pending{std::move(leftover), deadline, phase::idle, served});
            fd = -1;
        }
    }
    if (fd >= 0) return close_connection(fd);
    wake_.raise();
}

void connection_hub::drain(int fd) {
    end_sending(fd);
    {
        std::lock_guard lock(returns_mutex_);
        if (!closed_) {
            returns_.emplace_back(fd, pending{{}, steady::now() + drain_time, phase::draining, 0});
            fd = -1;
        }
    }
    if (fd >= 0) return close_connection(fd);
    wake_.raise();
}

void connection_hub::run() {
    // A request's head is handed on as soon as it arrives, busy cores or not.
    prefer_short_time_slices();
    std::vector<int> ready;
    for (;;) {
        watched_.wait(wait_ms(steady::now()), ready);
        {
            std::lock_guard lock(returns_mutex_);
            if (closed_) return;
        }
        for (int fd : ready) {
            if (fd == listen_fd_) accept_all();
            else if (fd == wake_.fd()) wake_.clear();
            else on_input(fd);
        }
        take_returns();
        auto now = steady::now();
        if (!listening_ && now >= resume_at_) listening_ = watched_.add(listen_fd_);
        if (now >= next_sweep_) sweep(now);
    }
}

int connection_hub::wait_ms(steady::time_point now) const {
    auto until = next_sweep_;
    if (!listening_) until = std::min(until, resume_at_);
    if (until <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

// Takes every connection that waits; on a shortage of resources it stops
// watching the listener for a while (the connections stay queued in the
// backlog) instead of spinning or giving up.
void connection_hub::accept_all() {
    for (;;) {
        accepted next = options_.accept(listen_fd_);
        if (next.fd >= 0) {
            backoff_ = std::chrono::milliseconds(0);
            take(next.fd, pending{{}, steady::now() + options_.head_timeout, phase::head, 0});
            continue;
        }
        if (is_nothing_pending(next.error)) return;
        if (!is_resource_shortage(next.error)) continue;  // that one connection failed
        backoff_ =
            std::clamp(backoff_ * 2, std::chrono::milliseconds(shortest_backoff), std::chrono::milliseconds(longest_backoff));
        watched_.remove(listen_fd_);
        listening_ = false;
        resume_at_ = steady::now() + backoff_;
        return;
    }
}

void connection_hub::take(int fd, pending state) {
    bool has_head = !state.bytes.empty();
    if (!watched_.add(fd)) return close_connection(fd);
    pending_[fd] = std::move(state);
    // A request may have arrived right behind the last one.
    if (has_head) consider(fd);
}

void connection_hub::take_returns() {
    std::vector<std::pair<int, pending>> taken;
    {
        std::lock_guard lock(returns_mutex_);
        taken.swap(returns_);
    }
    for (auto& [fd, state] : taken) take(fd, std::move(state));
}

void connection_hub::on_input(int fd) {
    auto it = pending_.find(fd);
    if (it == pending_.end()) return;
    pending& state = it->second;
    std::array<char, receive_size> buffer;
    ssize_t n = receive_now(fd, buffer.data(), buffer.size());
    if (n == -1) return;
    if (n <= 0) return drop(fd);  // the client closed, or the connection failed
    if (state.state == phase::draining) return;
    if (state.state == phase::idle) {
        state.state = phase::head;
        state.deadline = steady::now() + options_.head_timeout;
    }
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    state.bytes.append(got);
    // A head ends with a line feed; until one comes only the size can change the verdict.
    if (got.find('\n') != std::string_view::npos || state.bytes.size() >= max_head_bytes) consider(fd);
}

void connection_hub::consider(int fd) {
    pending& state = pending_.at(fd);
    head_verdict head = read_head(state.bytes);
    switch (head.outcome) {
        case head_verdict::incomplete:
            if (state.state == phase::idle) {
                state.state = phase::head;
                state.deadline = steady::now() + options_.head_timeout;
            }
            return;
        case head_verdict::too_large: return refuse(fd, 431);
        case head_verdict::malformed: return refuse(fd, 400);
        case head_verdict::whole: break;
    }
    ready_connection connection{fd, std::move(state.bytes), state.served, head};
    watched_.remove(fd);
    pending_.erase(fd);
    options_.serve(std::move(connection), *this);
}

void connection_hub::refuse(int fd, int status) {
    std::string answer = options_.refusal(status);
    // A fresh connection's send buffer takes a short answer whole.
    (void)send_now(fd, answer.data(), answer.size());
    end_sending(fd);
    pending& state = pending_.at(fd);
    state.bytes.clear();
    state.bytes.shrink_to_fit();
    state.state = phase::draining;
    state.deadline = steady::now() + drain_time;
}

void connection_hub::drop(int fd) {
    watched_.remove(fd);
    pending_.erase(fd);
    close_connection(fd);
}

void connection_hub::sweep(steady::time_point now) {
    next_sweep_ = now + sweep_interval;
    std::vector<int> expired;
    for (const auto& [fd, state] : pending_)
        if (now >= state.deadline) expired.push_back(fd);
    for (int fd : expired) drop(fd);
}

}  // namespace kva
