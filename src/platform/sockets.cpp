#include "platform/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kva {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

using name_getter = int (*)(int, sockaddr*, socklen_t*);

socket_address address_of(int fd, name_getter get) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // A failed call or an address that is not IPv4 gives the empty address with port 0.
    if (get(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return {text, ntohs(address.sin_port)};
}

}  // namespace

std::optional<std::uint16_t> free_loopback_port() {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in address = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    auto port = local_port_of(fd.get());
    if (!port) return std::nullopt;
    return *port;
}

int loopback_bind_error(std::uint16_t port) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    // Reuse is set the way a listener sets it, so a port held only by lingering connections
    // reports 0 here.
    allow_address_reuse(fd.get());
    sockaddr_in address = loopback(port);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

void allow_address_reuse(int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

status widen_listen_backlog(int fd, int backlog) {
    if (::listen(fd, backlog) != 0) return fail(last_os_error_text());
    return {};
}

result<std::uint16_t> local_port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(last_os_error_text());
    return ntohs(address.sin_port);
}

void allow_many_open_descriptors() {
    static std::once_flag raised;
    std::call_once(raised, [] {
        rlimit limit{};
        // Nothing happens when the limits cannot be read or the soft limit already reaches the
        // hard one; a refused raise is ignored.
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

socket_address peer_address(int fd) { return address_of(fd, ::getpeername); }
socket_address local_address(int fd) { return address_of(fd, ::getsockname); }

wait_outcome wait_readable_unless_stopped(int fd, int stop_fd, int timeout_ms) {
    std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    int rc = ::poll(p.data(), p.size(), timeout_ms);
    // When the stop descriptor shows any event the answer is over, even if `fd` is readable as
    // well.
    if (rc > 0) return p[1].revents == 0 ? wait_outcome::ready : wait_outcome::over;
    if (rc < 0 && errno != EINTR) return wait_outcome::over;
    // Both a time-out (rc 0) and an interrupted poll end up here.
    return wait_outcome::again;
}

wait_outcome wait_readable_unless_ended(int fd, int peer) {
    // A peer that closes its side sends no more: POLLRDHUP says so without
    // reading what it sent before.
    std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {peer, POLLRDHUP, 0}}};
    for (;;) {
        int rc = ::poll(p.data(), p.size(), -1);
        if (rc < 0 && errno == EINTR) continue;
        // POLLHUP and POLLERR on `peer` are reported even though only POLLRDHUP was asked for, so
        // any event there ends the wait. With no time limit rc is never 0, so rc <= 0 means the
        // poll failed.
        if (rc <= 0 || p[1].revents != 0) return wait_outcome::over;
        return wait_outcome::ready;
    }
}

ssize_t receive_some(int fd, char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); }

ssize_t send_some(int fd, const char* bytes, std::size_t size) { return ::send(fd, bytes, size, MSG_NOSIGNAL); }

result<int> connect_loopback(std::uint16_t port, std::chrono::milliseconds stall) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(last_os_error_text());
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // On this system a send time-out also bounds the connect.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(stall).count();
    // The stall is split into seconds and microseconds: 1500 ms gives {1, 500000}.
    timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address = loopback(port);
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    // A connect cut off by the send time-out reports EINPROGRESS, which is reported as a time-out.
    if (rc != 0) return fail(errno == EINPROGRESS ? std::string("timed out") : last_os_error_text());
    // The caller owns the descriptor from here on; unique_fd closes it on every earlier return.
    return fd.release();
}

status send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the send time-out ran out with nothing sent, so it is reported as a
        // time-out.
        if (n < 0) return fail(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("timed out") : last_os_error_text());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// shutdown ends the connection even while another descriptor still refers to the socket, which
// close alone would not do.
void close_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

ssize_t receive_now(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

ssize_t send_now(int fd, const char* bytes, std::size_t size) {
    for (;;) {
        ssize_t n = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

void end_sending(int fd) { ::shutdown(fd, SHUT_WR); }

accepted accept_connection(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // errno is captured at once, for the caller to classify with is_resource_shortage or
    // is_nothing_pending.
    if (fd < 0) return {-1, errno};
    return {fd, 0};
}

bool is_resource_shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

bool is_nothing_pending(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

readiness_set::readiness_set() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

readiness_set::~readiness_set() {
    if (fd_ >= 0) ::close(fd_);
}

bool readiness_set::add(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void readiness_set::remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

void readiness_set::wait(int timeout_ms, std::vector<int>& ready) {
    ready.clear();
    // At most 256 descriptors come back per wait; any others that are still ready are reported on
    // the next call, since the set is level-triggered.
    std::array<epoll_event, 256> events{};
    // On failure n is -1, so the loop adds nothing and `ready` stays empty.
    int n = ::epoll_wait(fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int i = 0; i < n; ++i) ready.push_back(events[static_cast<std::size_t>(i)].data.fd);
}

// Nonblocking, so clear on a signal that was never raised returns at once instead of waiting.
wake_signal::wake_signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wake_signal::~wake_signal() { ::close(fd_); }

// Adds one to the counter; the descriptor stays readable while the counter is nonzero.
void wake_signal::raise() {
    std::uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
}

// A single read returns the counter and sets it back to zero, however many raises came before it.
void wake_signal::clear() {
    std::uint64_t count = 0;
    (void)::read(fd_, &count, sizeof count);
}

}  // namespace kva
