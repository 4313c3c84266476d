#pragma once
// The gateway's connections up to a whole request head: one thread accepts
// them and reads every head (and waits on every idle kept-alive connection)
// without a thread per connection, under the head's limits of size, lines
// and time; only a connection whose head is whole and sound is handed to a
// thread that serves the request. A crowd of slow, idle or hostile clients
// therefore holds no threads and cannot keep a probe of "/health" waiting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sockets.hpp"

namespace kva {

// A request head is refused past this many bytes, or header lines.
inline constexpr std::size_t max_head_bytes = 64 * 1024;
inline constexpr std::size_t max_header_lines = 100;

// What the bytes received so far make of a request head.
struct head_verdict {
    enum kind { incomplete, whole, too_large, malformed } outcome = incomplete;
    std::size_t size = 0;      // whole: the head's bytes, blank line included
    bool bodiless = false;     // whole: it announces no body
    std::string_view problem;  // malformed: why
};
// Reads the head at the start of `bytes` as far as it goes. A whole head is
// sound: header names are tokens followed at once by ":", no line is folded,
// a "Content-Length" is digits and agrees with any other one, and it does
// not come with a "Transfer-Encoding" (so the body's end is never in doubt).
head_verdict read_head(std::string_view bytes);

// A connection whose head is whole at the start of `bytes` (whatever else
// arrived follows it), and how many requests it has carried before.
struct ready_connection {
    int fd = -1;
    std::string bytes;
    std::size_t served = 0;
    head_verdict head;
};

class connection_hub;

struct hub_options {
    // A head must be whole this long after the connection's start, or after
    // the first byte of a later request on it.
    std::chrono::milliseconds head_timeout{10000};
    // How long an idle kept-alive connection is held open.
    std::chrono::milliseconds keep_alive{5000};
    // One accept on the listening socket (a test injects failures).
    std::function<accepted(int listen_fd)> accept = accept_connection;
    // Takes a connection whose head is whole, on the hub's thread: it hands
    // the connection to a thread of its own, or answers it at once when the
    // answer never waits. It closes the connection or gives it back to the
    // hub it is handed (which may call it before its constructor returns).
    std::function<void(ready_connection, connection_hub&)> serve;
    // The whole answer (with "Connection: close") to a head refused with
    // `status` (431: too large; 400: malformed).
    std::function<std::string(int status)> refusal;
};

class connection_hub {
public:
    connection_hub(int listen_fd, hub_options options);
    ~connection_hub();
    // Stops accepting and reading, and closes every connection it holds;
    // a connection given back later is closed at once.
    void stop();
    connection_hub(const connection_hub&) = delete;
    connection_hub& operator=(const connection_hub&) = delete;

    // A served connection that may carry another request: `leftover` holds
    // what arrived after the last request.
    void give_back(int fd, std::string leftover, std::size_t served);
    // A served connection that carries no further request: it is closed
    // once the client has closed its end or a short while has passed, and
    // what it sends meanwhile is dropped.
    void drain(int fd);

private:
    enum class phase { idle, head, draining };
    struct pending {
        std::string bytes;
        std::chrono::steady_clock::time_point deadline;
        phase state = phase::head;
        std::size_t served = 0;
    };

    void run();
    void accept_all();
    void take(int fd, pending state);
    void on_input(int fd);
    void consider(int fd);
    void refuse(int fd, int status);
    void drop(int fd);
    void sweep(std::chrono::steady_clock::time_point now);
    void take_returns();
    int wait_ms(std::chrono::steady_clock::time_point now) const;

    int listen_fd_;
    hub_options options_;
    readiness_set watched_;
    wake_signal wake_;
    std::unordered_map<int, pending> pending_;
    // Accepting pauses for a while after the system ran short of a resource.
    bool listening_ = true;
    std::chrono::milliseconds backoff_{0};
    std::chrono::steady_clock::time_point resume_at_{};
    std::chrono::steady_clock::time_point next_sweep_{};

    std::mutex returns_mutex_;
    std::vector<std::pair<int, pending>> returns_;
    bool closed_ = false;  // under returns_mutex_: nothing more is taken back
    std::thread thread_;
};

}  // namespace kva
