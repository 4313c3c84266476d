#pragma once
// TCP on the loopback interface as the gateway and the model servers need
// it: ports, listening sockets, a served connection's reads, writes and
// waits, and a signal that ends every wait at once.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kva {

// Binds a listener to 127.0.0.1:0, reads the port that the system assigned
// and closes the listener at once: the port is free now but not reserved.
// None when the bind or the reading of the address fails.
std::optional<std::uint16_t> free_loopback_port();

// The error number that binding 127.0.0.1:`port` gives right now (0 when
// it would succeed), the address reused as a listener reuses it.
int loopback_bind_error(std::uint16_t port);

// Lets a listening socket's address be bound again while old connections
// linger, and nothing more (no sharing of the port with another listener).
void allow_address_reuse(int fd);

// Listens on `fd` again with room for `backlog` pending connections.
status widen_listen_backlog(int fd, int backlog);

// The port a socket is bound to.
result<std::uint16_t> local_port_of(int fd);

// Raises the limit of open descriptors to its hard limit, once per process:
// every client connection is one.
void allow_many_open_descriptors();

struct socket_address {
    std::string ip;  // empty when it cannot be told (not IPv4)
    int port = 0;
};
socket_address peer_address(int fd);
socket_address local_address(int fd);

// What a wait for a connection's bytes came to.
enum class wait_outcome {
    ready,  // there is something to read
    again,  // the time ran out or the wait was interrupted: look at the clock
    over,   // the stop signal was raised, or the wait failed
};

// Waits up to `timeout_ms` for `fd` to be readable, unless `stop_fd` (a
// wake_signal's descriptor) becomes readable first.
wait_outcome wait_readable_unless_stopped(int fd, int stop_fd, int timeout_ms);

// Waits, without a time limit, for `fd` to be readable unless the
// connection `peer` ends first (its other side closed it, or it failed):
// ready, or over when `peer` ended (or the wait failed).
wait_outcome wait_readable_unless_ended(int fd, int peer);

// One read from / write to a connected socket (a write to a closed peer is
// an error, never a signal): the count, or -1.
ssize_t receive_some(int fd, char* buffer, std::size_t size);
ssize_t send_some(int fd, const char* bytes, std::size_t size);

// A blocking connection to 127.0.0.1:`port` (close-on-exec, each write sent
// at once): its descriptor, or the system's error text. The connect, and
// any later write, fails once it has made no progress for `stall`.
result<int> connect_loopback(std::uint16_t port, std::chrono::milliseconds stall);

// Sends all of `bytes` on a connected socket, retrying short and interrupted
// sends (a peer that has gone is an error, never a signal).
status send_all(int fd, std::string_view bytes);

// Ends both directions of a connection and closes its descriptor.
void close_connection(int fd);

// Receives what has arrived, without waiting: the count, 0 at the end, -1
// when nothing is there yet, -2 when the connection failed.
ssize_t receive_now(int fd, char* buffer, std::size_t size);
// Sends what the socket takes now, without waiting: the count, -1 when it
// takes nothing yet, -2 when the connection failed.
ssize_t send_now(int fd, const char* bytes, std::size_t size);
// Ends our sending side only: the peer reads to the end of what was sent
// while we may still take (and drop) what it sends.
void end_sending(int fd);

// One accept on a listening socket: the connection (close-on-exec, blocking)
// or the error number.
struct accepted {
    int fd = -1;
    int error = 0;
};
accepted accept_connection(int listen_fd);
// Whether an accept error says that the process or the system ran short of
// descriptors, buffers or memory: retrying at once would only spin.
bool is_resource_shortage(int error);
// Whether an accept error only means that no connection waits now.
bool is_nothing_pending(int error);

// Descriptors watched for input (or a hang-up) at once, level-triggered.
class readiness_set {
public:
    readiness_set();
    ~readiness_set();
    readiness_set(const readiness_set&) = delete;
    readiness_set& operator=(const readiness_set&) = delete;

    bool add(int fd);
    void remove(int fd);
    // Waits up to `timeout_ms` and fills `ready` with the descriptors that
    // have input, have ended or failed (none after a time-out).
    void wait(int timeout_ms, std::vector<int>& ready);

private:
    int fd_;
};

// A descriptor that becomes readable, and stays so, once raised: every wait
// that watches it ends.
class wake_signal {
public:
    wake_signal();
    ~wake_signal();
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;

    int fd() const { return fd_; }
    void raise();
    // Lowers it again (for a signal that wakes a loop more than once).
    void clear();

private:
    int fd_;
};

}  // namespace kva
