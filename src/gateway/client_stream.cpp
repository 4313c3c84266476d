#include "gateway/client_stream.hpp"

#include <algorithm>
#include <cstring>

#include "platform/fd_io.hpp"
#include "platform/sockets.hpp"

namespace kva {
namespace {

// A request body arrives at least this fast on average, after a grace of
// the head's time limit (a local client sends hundreds of MiB a second).
constexpr double min_body_bytes_per_second = 1 << 20;
// Reads of the rest of a request go through a buffer of this size; larger
// reads go straight into the caller's memory.
constexpr std::size_t read_buffer_size = 4096;

std::pair<std::string, int> split(socket_address address) { return {std::move(address.ip), address.port}; }

}  // namespace

client_stream::client_stream(int fd, int stopping, const gateway_options& options, std::string bytes,
                             std::chrono::milliseconds write_stall)
    : fd_(fd),
      stopping_(stopping),
      options_(options),
      buffer_(std::move(bytes)),
      filled_(buffer_.size()),
      write_stall_ms_(static_cast<int>(write_stall.count())) {}

bool client_stream::read_body_into(std::string& out, std::uint64_t length) {
    while (out.size() < length)
        if (!read_some_body_into(out, length)) return false;
    return true;
}

bool client_stream::read_some_body_into(std::string& out, std::uint64_t length) {
    if (out.size() >= length) return true;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - out.size(), 1u << 20));
    if (pos_ < filled_) {
        std::size_t n = std::min(want, filled_ - pos_);
        out.append(buffer_, pos_, n);
        pos_ += n;
        return true;
    }
    if (!wait_readable()) return fail_body();
    ssize_t got = 0;
    // The new room is not filled in first: the bytes land in it directly.
    out.resize_and_overwrite(out.size() + want, [&](char* data, std::size_t size) {
        std::size_t at = size - want;
        got = receive_some(fd_, data + at, want);
        return at + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got <= 0) return fail_body();
    received_ += static_cast<std::uint64_t>(got);
    return true;
}

bool client_stream::is_writable() const { return wait_until_writable(fd_, write_stall_ms_); }

ssize_t client_stream::read(char* ptr, std::size_t size) {
    if (pos_ < filled_) {
        std::size_t n = std::min(size, filled_ - pos_);
        std::memcpy(ptr, buffer_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    if (!wait_readable()) return fail_read();
    // A large read goes straight into the caller's buffer.
    bool direct = size >= read_buffer_size;
    if (!direct) buffer_.resize(read_buffer_size);
    ssize_t n = receive_some(fd_, direct ? ptr : buffer_.data(), direct ? size : buffer_.size());
    if (n < 0) return fail_read();
    received_ += static_cast<std::uint64_t>(n);
    if (direct || n == 0) return n;
    filled_ = static_cast<std::size_t>(n);
    pos_ = 0;
    return read(ptr, size);
}

ssize_t client_stream::write(const char* ptr, std::size_t size) {
    for (;;) {
        ssize_t n = send_now(fd_, ptr, size);
        if (n >= 0) return n;
        if (n != -1 || !wait_until_writable(fd_, write_stall_ms_)) return -1;
    }
}

void client_stream::get_remote_ip_and_port(std::string& ip, int& port) const { std::tie(ip, port) = split(peer_address(fd_)); }
void client_stream::get_local_ip_and_port(std::string& ip, int& port) const { std::tie(ip, port) = split(local_address(fd_)); }

// When the current phase's reads must be done: a head within its limit;
// a body within that limit plus the time its bytes so far are allowed.
client_stream::steady::time_point client_stream::read_deadline() const {
    if (phase_ == read_phase::body) {
        auto allowed = std::chrono::duration<double>(static_cast<double>(received_) / min_body_bytes_per_second);
        return phase_start_ + options_.request_head_timeout + std::chrono::duration_cast<steady::duration>(allowed);
    }
    if (phase_ == read_phase::serving) return steady::now() + options_.request_head_timeout;
    return phase_start_ + options_.request_head_timeout;
}

bool client_stream::wait_readable() const {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline() - steady::now()).count();
        if (left <= 0) return false;
        auto outcome = wait_readable_unless_stopped(fd_, stopping_, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (outcome != wait_outcome::again) return outcome == wait_outcome::ready;
    }
}

}  // namespace kva
