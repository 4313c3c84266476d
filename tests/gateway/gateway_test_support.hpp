#pragma once
// What the gateway tests share: a client on a raw socket (so framing, chunk
// sizes and headers are seen exactly as sent), a parser for what it reads,
// a raw upstream for answers no HTTP library would make, and the fixture of
// a gateway in front of a stand-in model server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/gateway.hpp"
#include "support/files.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace kva::test {

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A figure of /proc/PID/status in KiB: "VmRSS:" (now) or "VmHWM:" (peak).
inline long status_kib(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// `v` in order, for comparing sets of names.
inline std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A body of `size` bytes of the alphabet over and over.
inline std::string pattern_body(std::size_t size) {
    std::string body(size, ' ');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

// One client connection to 127.0.0.1. Reads give up after `patience` of
// silence, so a broken gateway fails a test instead of hanging it.
class raw_connection {
public:
    explicit raw_connection(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(60)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        timeval tv{static_cast<time_t>(patience.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~raw_connection() { close(); }
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until `enough(received)` holds; false when the peer closed or
    // went silent first.
    bool read_until(const std::function<bool(const std::string&)>& enough) {
        while (!enough(received)) {
            char buffer[16384];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool read_until_text(std::string_view text) {
        return read_until([&](const std::string& r) { return r.find(text) != std::string::npos; });
    }
    // Everything until the peer closes (or goes silent).
    std::string read_to_end() {
        read_until([](const std::string&) { return false; });
        return received;
    }

    // Reads and drops everything until the peer closes; the byte count.
    std::uint64_t discard_to_end() {
        std::uint64_t total = 0;
        static thread_local char buffer[256 * 1024];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return total;
            total += static_cast<std::uint64_t>(n);
        }
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }

    std::string received;

private:
    int fd_ = -1;
};

struct parsed_response {
    std::string version;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    bool chunked = false;
    std::vector<std::size_t> chunks;  // sizes of the body's chunks
    bool complete = false;            // the framing ended as it should

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == lower(name)) return v;
        return std::nullopt;
    }
    // The headers that the gateway chose, without the framing and the
    // server's own (Date, Server) ones.
    std::vector<std::string> chosen_header_names() const {
        std::vector<std::string> names;
        for (const auto& [n, v] : headers)
            if (n != "transfer-encoding" && n != "content-length" && n != "connection" && n != "keep-alive" && n != "date" &&
                n != "server" && n != "accept-ranges")
                names.push_back(n);
        return names;
    }
};

// Parses one response; `no_body` for an answer to HEAD. The body runs to the
// end of `bytes` when neither a length nor chunking frames it.
inline parsed_response parse_response(std::string_view bytes, bool no_body = false) {
    parsed_response r;
    auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return r;
    std::string_view head = bytes.substr(0, head_end);
    std::string_view rest = bytes.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    r.version = std::string(status_line.substr(0, status_line.find(' ')));
    r.status = std::stoi(std::string(status_line.substr(status_line.find(' ') + 1, 3)));
    head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!head.empty()) {
        auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        auto colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    }
    if (no_body || r.status == 204 || r.status == 304) {
        r.complete = true;
        return r;
    }
    if (auto te = r.header("transfer-encoding"); te && lower(*te) == "chunked") {
        r.chunked = true;
        for (;;) {
            auto end = rest.find("\r\n");
            if (end == std::string_view::npos) return r;
            std::size_t size = std::stoul(std::string(rest.substr(0, end)), nullptr, 16);
            rest.remove_prefix(end + 2);
            if (size == 0) {
                r.complete = rest.starts_with("\r\n");
                return r;
            }
            if (rest.size() < size + 2) {
                r.body.append(rest.substr(0, std::min(size, rest.size())));
                return r;
            }
            r.chunks.push_back(size);
            r.body.append(rest.substr(0, size));
            rest.remove_prefix(size + 2);
        }
    }
    if (auto length = r.header("content-length")) {
        std::size_t n = std::stoul(*length);
        r.body = std::string(rest.substr(0, n));
        r.complete = rest.size() >= n;
        return r;
    }
    r.body = std::string(rest);
    r.complete = true;
    return r;
}

// True once `bytes` hold one whole response (or its head, for `no_body`).
inline bool holds_whole_response(const std::string& bytes, bool no_body = false) {
    if (bytes.find("\r\n\r\n") == std::string::npos) return false;
    return parse_response(bytes, no_body).complete;
}

// A request in HTTP/1.1 with "Connection: close" and, when given, a body
// with its length.
inline std::string request_text(std::string_view method, std::string_view target, std::string_view body = {},
                                std::vector<std::string> extra_headers = {}, bool with_length = true) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : extra_headers) text += h + "\r\n";
    if (with_length && (!body.empty() || method == "POST")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += body;
    return text;
}

// Sends one request on a fresh connection and parses the whole answer.
inline parsed_response exchange(std::uint16_t port, const std::string& request, bool no_body = false) {
    raw_connection c(port);
    c.send(request);
    c.read_until([&](const std::string& r) { return holds_whole_response(r, no_body); });
    return parse_response(c.received, no_body);
}

// An upstream that reads one request per connection and hands the socket
// to `reply`, which writes whatever bytes it likes (or resets).
class raw_upstream {
public:
    explicit raw_upstream(std::function<void(int fd)> reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~raw_upstream() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    raw_upstream(const raw_upstream&) = delete;
    raw_upstream& operator=(const raw_upstream&) = delete;

    std::uint16_t port() const { return port_; }

    // Ends a connection with a reset instead of an orderly close.
    static void reset(int fd) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string request;
            char buffer[4096];
            for (;;) {
                auto head_end = request.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    auto at = lower(request).find("content-length:");
                    std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 15));
                    if (request.size() >= head_end + 4 + length) break;
                }
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            reply_(fd);  // closes or resets fd
        }
    }

    std::function<void(int)> reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// How long a test waits for what a healthy gateway does at once.
constexpr auto patience = std::chrono::seconds(30);

// A stand-in stream that writes `first`, waits until the test says so (or
// `patience` passes), then writes `second`.
struct paused_stream {
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> waited_out{false};

    // Writes each of `first` on its own, then holds `second` until released.
    stand_in_reply reply(std::vector<std::string> first, std::string second) {
        stand_in_reply r;
        r.content_type = "text/event-stream";
        r.framing = body_framing::chunked;
        r.stream = [this, first, second](const body_writer& write) {
            for (const auto& piece : first)
                if (!write(piece)) return false;
            if (released.wait_for(patience) != std::future_status::ready) waited_out = true;
            return write(second);
        };
        return r;
    }
    void release() { go.set_value(); }
};

// The gateway on a port of its own, a stand-in model server behind it, and
// stand-in model servers' table: `running` is what the table holds, every
// start is recorded and answered by `port_for` (the stand-in by default).
class Gateway : public ::testing::Test {
protected:
    temp_home home;
    stand_in_server upstream;
    std::mutex mutex;
    std::vector<std::string> running;
    std::vector<std::string> started;
    std::function<kva::result<std::uint16_t>(const std::string&)> port_for;
    std::unique_ptr<kva::gateway> gw;

    void SetUp() override {
        port_for = [this](const std::string&) -> kva::result<std::uint16_t> { return upstream.port(); };
        start_with({.port = 0, .keep_alive = std::chrono::seconds(1)});
    }
    // (Re)starts the gateway over the same stand-ins with `options`.
    void start_with(const kva::gateway_options& options) {
        gw.reset();
        kva::gateway_models models;
        models.running_ids = [this] {
            std::lock_guard lock(mutex);
            return running;
        };
        models.server_port = [this](const std::string& id) {
            {
                std::lock_guard lock(mutex);
                started.push_back(id);
            }
            return port_for(id);
        };
        auto g = kva::gateway::start(std::move(models), options);
        ASSERT_TRUE(g) << g.error();
        gw = std::move(*g);
    }
    void TearDown() override { gw.reset(); }  // before the stand-in goes

    void put_model(const std::string& id, std::size_t size = 4) { write_file(home.models() / id, std::string(size, 'g')); }
    std::vector<std::string> starts() {
        std::lock_guard lock(mutex);
        return started;
    }
    parsed_response send(const std::string& request, bool no_body = false) { return exchange(gw->port(), request, no_body); }
    // A chat request for `model` and what the stand-in answers to it.
    parsed_response chat(std::string_view model, stand_in_reply reply) {
        upstream.route("*", "/v1/*", [reply](const recorded_request&) { return reply; });
        return send(request_text("POST", "/v1/chat/completions", R"({"model":")" + std::string(model) + R"("})"));
    }
};

}  // namespace kva::test
