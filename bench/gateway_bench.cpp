// The gateway's relay against the same model server reached directly, in one
// run: added time to first event, bulk throughput and the gateway's memory
// across many large relays, 32 concurrent streams with /health probed
// meanwhile, 256 concurrent streams against the same streams taken directly,
// /health while 2000 slow clients are connected, a 256 MiB request body
// against the same body sent directly and through a bare relay (time and
// peak memory) and, when the test tooling is there, streamed tokens per
// second from the real llama-server on the tiny model. Each comparison
// prints its ratio.
//
// The gateway runs as its own process (gateway_host, built beside this
// program), so its memory is measured alone.
//
//   gateway_bench [relays-of-1-GiB (default 20)] [part ...]
//
// Parts: first-event, bulk, streams, health, large-body, tokens, first-token
// (all when none is named). The llama-server parts (tokens, first-token)
// are meant to run pinned to a few cores as well, e.g. under
// `taskset -c 0,1` and `taskset -c 0-3`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "gateway/gateway_test_support.hpp"
#include "platform/allocator.hpp"
#include "platform/process.hpp"
#include "support/stand_in_server.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using kva::test::raw_connection;

constexpr std::uint64_t bulk_size = 1ull << 30;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// A running gateway_host and the port it serves.
struct host_process {
    kva::child_process child;
    std::uint16_t port = 0;
};

host_process start_host(const fs::path& program, const fs::path& home, std::uint16_t upstream_port) {
    kva::child_launch launch;
    launch.argv = {program.string(), "--upstream-port", std::to_string(upstream_port), "--watch-stdin", "1"};
    launch.in = kva::stdio::pipe;
    launch.out = kva::stdio::pipe;
    launch.set_env("HOME", home.string());
    auto child = kva::child_process::spawn(launch);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().c_str());
        std::exit(1);
    }
    auto out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening on ")) {
        std::fprintf(stderr, "gateway_host said: %s\n", line.c_str());
        std::exit(1);
    }
    return {std::move(*child), static_cast<std::uint16_t>(std::stoi(line.substr(13)))};
}

long rss_kib(pid_t pid) { return kva::test::status_kib(pid, "VmRSS:"); }

std::string keep_alive_post(std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Reads one request (head and a body of its Content-Length) and drops it;
// false when the connection ends first.
bool read_request(int fd) {
    std::string head;
    char buffer[64 * 1024];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        head.append(buffer, static_cast<std::size_t>(n));
        head_end = head.find("\r\n\r\n");
    }
    auto at = kva::test::lower(head.substr(0, head_end)).find("content-length:");
    std::uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 15));
    std::uint64_t have = head.size() - head_end - 4;
    while (have < length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        have += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A listener on 127.0.0.1 that serves each connection with `serve` on a
// detached thread of its own, then closes it. What `serve` holds must outlive
// those threads: they may still run while the program's static objects are
// destroyed.
class loopback_server {
public:
    explicit loopback_server(std::function<void(int fd)> serve) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 64);
        socklen_t n = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        std::thread([listener, serve] {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([fd, serve] {
                    serve(fd);
                    ::close(fd);
                }).detach();
            }
        }).detach();
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
};

// A model server that answers every request with the same bytes once it
// has read the request (dropping its body), then closes the connection, as
// llama-server does after a stream. `answer` must be a literal.
class closing_upstream {
public:
    explicit closing_upstream(std::string_view answer)
        : server_([answer](int fd) {
              int yes = 1;
              ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
              if (read_request(fd)) kva::test::raw_upstream::write_all(fd, answer);
          }) {}
    std::uint16_t port() const { return server_.port(); }

private:
    loopback_server server_;
};

// The least a relay of a request body can cost: each client's bytes are
// received into fresh memory (as the gateway keeps a body it judges) and
// sent on to the model server as they arrive, and the answer is passed back;
// no HTTP beyond the body's length, no checks. What the gateway's large-body
// figure is held against besides the direct path.
class bare_relay {
public:
    explicit bare_relay(std::uint16_t upstream) : server_([upstream](int fd) { relay_one(fd, upstream); }) {}
    std::uint16_t port() const { return server_.port(); }

private:
    static void relay_one(int fd, std::uint16_t upstream) {
        raw_connection out(upstream);
        std::string head;
        char buffer[64 * 1024];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
            head_end = head.find("\r\n\r\n");
        }
        auto at = kva::test::lower(head.substr(0, head_end)).find("content-length:");
        std::size_t whole = head_end + 4 + std::stoull(head.substr(at + 15));
        // Fresh memory, not filled beforehand, on large pages: as the gateway's.
        std::unique_ptr<char[]> bytes(new char[whole]);
        kva::prefer_huge_pages(bytes.get(), whole);
        std::memcpy(bytes.get(), head.data(), head.size());
        // Received on this thread, sent on from another as it arrives.
        std::size_t have = head.size();
        std::size_t arrived = have;  // what the sender may send, under `m`
        std::mutex m;
        std::condition_variable changed;
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < whole;) {
                std::unique_lock lock(m);
                changed.wait(lock, [&] { return arrived > sent; });
                std::size_t until = arrived;
                lock.unlock();
                kva::test::raw_upstream::write_all(out.fd(), std::string_view(bytes.get() + sent, until - sent));
                sent = until;
            }
        });
        while (have < whole) {
            ssize_t n = ::recv(fd, bytes.get() + have, std::min(sizeof buffer, whole - have), 0);
            if (n <= 0) std::abort();  // the benchmark's own client never breaks off
            have += static_cast<std::size_t>(n);
            {
                std::lock_guard lock(m);
                arrived = have;
            }
            changed.notify_one();
        }
        sender.join();
        kva::test::raw_upstream::write_all(fd, std::string_view(out.read_to_end()));
    }

    loopback_server server_;
};

// A short event stream, for the first-event timings (the library stand-in
// would keep the connection for five requests).
constexpr std::string_view event_answer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
    "2f\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n\r\n"
    "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
// A short JSON answer to a request whose body is dropped.
constexpr std::string_view sink_answer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

// Time to the first event and to the whole answer of one request on a
// kept-alive connection (opened again when the server closes it).
std::pair<double, double> timed_exchange(std::unique_ptr<raw_connection>& c, std::uint16_t port, const std::string& request) {
    if (!c) c = std::make_unique<raw_connection>(port);
    c->received.clear();
    auto start = clock_type::now();
    c->send(request);
    c->read_until_text("data:");
    double first = ms_since(start);
    c->read_until([](const std::string& r) { return kva::test::holds_whole_response(r); });
    double whole = ms_since(start);
    if (kva::test::parse_response(c->received).header("connection") == "close") c.reset();
    return {first, whole};
}

// Reads a whole answer on a fresh connection, discarding it; its byte count.
std::uint64_t drain(std::uint16_t port, const std::string& request) {
    raw_connection c(port);
    c.send(request);
    return c.discard_to_end();
}

double bulk_mib_per_s(std::uint16_t port) {
    std::string body = R"({"model":"bench"})";
    std::string request =
        "POST /v1/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    auto start = clock_type::now();
    std::uint64_t bytes = drain(port, request);
    double seconds = ms_since(start) / 1000;
    if (bytes < bulk_size) std::fprintf(stderr, "bulk answer cut short: %llu bytes\n", static_cast<unsigned long long>(bytes));
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

void report(const char* what, double value, const char* unit, bool ok, const char* target) {
    std::printf("%-58s %10.3f %-6s %s (target: %s)\n", what, value, unit, ok ? "ok" : "MISSED", target);
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether an event stream's bytes hold a token: an event whose "content" is
// a string with at least one character (the opening event of a chat stream
// may carry an empty one, or none).
bool has_token(std::string_view bytes) {
    constexpr std::string_view key = "\"content\":\"";
    for (std::size_t at = bytes.find(key); at != std::string_view::npos; at = bytes.find(key, at + 1)) {
        std::size_t next = at + key.size();
        if (next < bytes.size() && bytes[next] != '"') return true;
    }
    return false;
}

// Streamed content events per second of one chat answer.
double tokens_per_second(std::uint16_t port, int tokens) {
    std::string body = R"({"model":"bench","stream":true,"ignore_eos":true,"max_tokens":)" + std::to_string(tokens) +
                       R"(,"messages":[{"role":"user","content":"Tell a long story."}]})";
    // From the request to the stream's end, as a client waits for it: the
    // gateway passes on pieces that come in a burst together, so a clock
    // started at the first token read would start late on its side.
    auto start = clock_type::now();
    raw_connection c(port);
    c.send(kva::test::request_text("POST", "/v1/chat/completions", body));
    c.read_until_text("data: [DONE]");
    double seconds = ms_since(start) / 1000;
    std::size_t events = 0, at = 0;
    while ((at = c.received.find("\"content\":\"", at)) != std::string::npos) ++events, ++at;
    return static_cast<double>(events) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // 2000 slow connections, both of their ends, are descriptors of ours.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    int relays = argc > 1 ? std::atoi(argv[1]) : 20;
    // The parts named after the count, or all of them.
    std::vector<std::string> parts(argv + std::min(argc, 2), argv + argc);
    auto wanted = [&](std::string_view part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    fs::path host_program = fs::canonical("/proc/self/exe").parent_path() / "gateway_host";
    std::string pattern = (fs::temp_directory_path() / "kva-gateway-bench-XXXXXX").string();
    fs::path home = ::mkdtemp(pattern.data());
    fs::create_directories(home / ".kalvoren-agent/models");
    std::ofstream(home / ".kalvoren-agent/models/bench.gguf") << "gguf";
    // As a user's models folder, one that has not just changed: the gateway
    // lists a folder changed within the last second again at every request
    // until it settles, which would weigh on the first figures alone.
    fs::last_write_time(home / ".kalvoren-agent/models", fs::file_time_type::clock::now() - std::chrono::minutes(1));

    kva::test::stand_in_server upstream;
    const std::string piece(64 * 1024, 'x');
    upstream.route("POST", "/v1/bulk", [&](const kva::test::recorded_request&) {
        kva::test::stand_in_reply r;
        r.content_type = "application/octet-stream";
        r.announced_length = bulk_size;
        r.stream = [&](const kva::test::body_writer& write) {
            for (std::uint64_t sent = 0; sent < bulk_size; sent += piece.size())
                if (!write(piece)) return false;
            return true;
        };
        return r;
    });
    upstream.route("POST", "/v1/stream", [](const kva::test::recorded_request&) {
        kva::test::stand_in_reply r;
        r.content_type = "text/event-stream";
        r.framing = kva::test::body_framing::chunked;
        r.stream = [](const kva::test::body_writer& write) {
            for (int i = 0; i < 200; ++i) {
                if (!write("data: {\"n\":" + std::to_string(i) + "}\n\n")) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return write("data: [DONE]\n\n");
        };
        return r;
    });

    host_process host = start_host(host_program, home, upstream.port());
    std::printf("gateway_host pid %d on port %u, stand-in model server on %u\n\n", host.child.pid(), host.port, upstream.port());

    // 1. Added time to the first event. The model server closes each
    // stream's connection, as llama-server does, so the direct client and
    // the gateway both connect to it anew for every stream; the client keeps
    // its connection to the gateway.
    if (wanted("first-event")) {
        closing_upstream events(event_answer);
        host_process event_host = start_host(host_program, home, events.port());
        const std::string request = keep_alive_post("/v1/chat/completions", R"({"model":"bench","stream":true})");
        std::unique_ptr<raw_connection> direct, relayed;
        auto once = [&](std::unique_ptr<raw_connection>& c, std::uint16_t port) {
            return timed_exchange(c, port, request).first;
        };
        std::vector<double> direct_first, relayed_first;
        for (int i = 0; i < 50; ++i) once(direct, events.port()), once(relayed, event_host.port);  // warm up
        for (int i = 0; i < 2000; ++i) {
            direct_first.push_back(once(direct, events.port()));
            relayed_first.push_back(once(relayed, event_host.port));
        }
        double d = median(direct_first), g = median(relayed_first);
        std::printf("time to first event, median: direct %.3f ms, through the gateway %.3f ms (ratio %.2f)\n", d, g, g / d);
        report("added time to first event, median", g - d, "ms", g - d < 0.5, "< 0.5 ms");
        report("added time to first event, 90th percentile", percentile(relayed_first, 0.9) - percentile(direct_first, 0.9), "ms",
               true, "reported only");
        event_host.child.kill_group();
        (void)event_host.child.wait();
    }

    // 2. Bulk throughput and the gateway's memory across large relays.
    if (wanted("bulk")) {
        std::vector<double> direct, relayed;
        long rss_before = 0;
        for (int i = 0; i < 3; ++i) direct.push_back(bulk_mib_per_s(upstream.port()));
        relayed.push_back(bulk_mib_per_s(host.port));  // warm up, then take the baseline
        rss_before = rss_kib(host.child.pid());
        for (int i = 1; i < relays; ++i) relayed.push_back(bulk_mib_per_s(host.port));
        long rss_after = rss_kib(host.child.pid());
        double d = median(direct), g = median(relayed);
        std::printf("\n1 GiB body: direct %.0f MiB/s, through the gateway %.0f MiB/s\n", d, g);
        report("relayed throughput / direct", g / d, "", g / d >= 0.20, ">= 0.20");
        std::printf("gateway RSS: %ld KiB after the first relay, %ld KiB after %d\n", rss_before, rss_after, relays);
        report("RSS growth across the relays", (rss_after - rss_before) / 1024.0, "MiB", rss_after - rss_before < 20 * 1024,
               "< 20 MB");
    }

    // 3. 32 concurrent streams while /health is probed.
    if (wanted("streams")) {
        constexpr int clients = 32;
        std::atomic<int> running{clients}, completed{0};
        std::vector<std::future<void>> streams;
        for (int i = 0; i < clients; ++i)
            streams.push_back(std::async(std::launch::async, [&] {
                auto r = kva::test::exchange(host.port, kva::test::request_text("POST", "/v1/stream", R"({"model":"bench"})"));
                if (r.complete && r.body.ends_with("data: [DONE]\n\n")) ++completed;
                --running;
            }));
        std::vector<double> health;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (running > 0) {
            auto start = clock_type::now();
            auto r = kva::test::exchange(host.port, kva::test::request_text("GET", "/health"));
            if (r.status == 200) health.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& s : streams) s.get();
        std::printf("\n%d concurrent streams: %d completed; /health answered %zu times meanwhile\n", clients, completed.load(),
                    health.size());
        report("streams completed", completed, "", completed == clients, "all 32");
        report("/health while streaming, median", median(health), "ms", true, "reported only");
        report("/health while streaming, slowest", percentile(health, 1.0), "ms", percentile(health, 1.0) < 10, "< 10 ms");
    }

    if (wanted("streams")) {
        // 256 clients each open a stream at once, directly and through the
        // gateway in turns: the median time to each stream's first event,
        // and the time until the last stream has ended.
        constexpr int clients = 256;
        auto round = [&](std::uint16_t port) {
            std::vector<std::future<double>> firsts;
            auto start = clock_type::now();
            for (int i = 0; i < clients; ++i)
                firsts.push_back(std::async(std::launch::async, [port] {
                    raw_connection c(port);
                    auto begin = clock_type::now();
                    c.send(kva::test::request_text("POST", "/v1/stream", R"({"model":"bench"})"));
                    c.read_until_text("data:");
                    double first = ms_since(begin);
                    c.read_to_end();
                    return first;
                }));
            std::vector<double> out;
            for (auto& f : firsts) out.push_back(f.get());
            return std::pair{median(out), ms_since(start)};
        };
        std::vector<double> direct_first, relayed_first, direct_wall, relayed_wall;
        for (int i = 0; i < 3; ++i) {
            auto [df, dw] = round(upstream.port());
            auto [gf, gw] = round(host.port);
            direct_first.push_back(df), direct_wall.push_back(dw);
            relayed_first.push_back(gf), relayed_wall.push_back(gw);
        }
        double d = median(direct_first), g = median(relayed_first);
        std::printf(
            "\n%d concurrent streams, first event median: direct %.1f ms, through the gateway %.1f ms; "
            "wall: direct %.0f ms, through the gateway %.0f ms\n",
            clients, d, g, median(direct_wall), median(relayed_wall));
        report("256 streams: first event, gateway / direct", g / d, "", g / d <= 1.5, "<= 1.5");
        report("256 streams: wall, gateway / direct", median(relayed_wall) / median(direct_wall), "", true, "reported only");
    }

    // 4. /health while 2000 slow clients send their request heads a byte at
    // a time, against /health on the same gateway with nobody else.
    if (wanted("health")) {
        auto health_ms = [&](int probes) {
            std::vector<double> times;
            for (int i = 0; i < probes; ++i) {
                auto start = clock_type::now();
                auto r = kva::test::exchange(host.port, kva::test::request_text("GET", "/health"));
                if (r.status == 200) times.push_back(ms_since(start));
            }
            return times;
        };
        std::vector<double> alone = health_ms(200);
        std::vector<std::unique_ptr<raw_connection>> slow;
        for (int i = 0; i < 2000; ++i) slow.push_back(std::make_unique<raw_connection>(host.port));
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
            for (std::size_t sent = 0; !done; ++sent) {
                char next = sent < head.size() ? head[sent] : 'x';
                for (auto& c : slow) {
                    try {
                        c->send(std::string_view(&next, 1));
                    } catch (const std::runtime_error&) {
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<double> crowded = health_ms(200);
        done = true;
        trickle.join();
        slow.clear();
        std::printf(
            "\n/health alone: median %.3f ms, slowest %.3f ms; with 2000 slow connections open: median %.3f ms, "
            "slowest %.3f ms (%zu of 200 answered)\n",
            median(alone), percentile(alone, 1.0), median(crowded), percentile(crowded, 1.0), crowded.size());
        report("/health with 2000 slow connections, slowest", percentile(crowded, 1.0), "ms",
               crowded.size() == 200 && percentile(crowded, 1.0) < 100, "< 100 ms, all answered");
        report("/health median, crowded / alone", median(crowded) / median(alone), "", true, "reported only");
    }
    host.child.kill_group();
    (void)host.child.wait();

    // 5. The gateway's peak memory while it relays one 256 MiB request body
    // (a chat request with a long history, and one with a single huge
    // message), above its memory when idle; each on a fresh gateway_host.
    if (wanted("large-body")) {
        closing_upstream sink(sink_answer);
        bare_relay floor(sink.port());
        constexpr std::size_t body_size = std::size_t{256} << 20;
        auto chat_body = [&](std::size_t message_size) {
            std::string body = R"({"model":"bench","messages":[)";
            constexpr std::string_view line = "a source line of a file pasted into the chat; ";
            std::string text(message_size, ' ');
            for (std::size_t i = 0; i < text.size(); ++i) text[i] = line[i % line.size()];
            const std::string message = R"({"role":"user","content":")" + text + R"("})";
            std::size_t count = std::max<std::size_t>(1, body_size / (message.size() + 1));
            body.reserve(count * (message.size() + 1) + 64);
            for (std::size_t i = 0; i < count; ++i) body += (i ? "," : "") + message;
            body += "]}";
            return body;
        };
        for (std::size_t message_size : {std::size_t{64} << 10, body_size - 64}) {
            std::string body = chat_body(message_size);
            const std::string request = kva::test::request_text("POST", "/v1/chat/completions", body);
            host_process relay = start_host(host_program, home, sink.port());
            kva::test::exchange(relay.port, kva::test::request_text("POST", "/v1/chat/completions", R"({"model":"bench"})"));
            long idle = rss_kib(relay.child.pid());
            // The same request to the model server directly and through the
            // gateway, in turns: the time a client waits for its answer.
            std::vector<double> direct, relayed, bare;
            int status = 0;
            for (int i = 0; i < 5; ++i) {
                auto start = clock_type::now();
                kva::test::exchange(sink.port(), request);
                direct.push_back(ms_since(start));
                start = clock_type::now();
                status = kva::test::exchange(relay.port, request).status;
                relayed.push_back(ms_since(start));
                start = clock_type::now();
                kva::test::exchange(floor.port(), request);
                bare.push_back(ms_since(start));
            }
            long peak = kva::test::status_kib(relay.child.pid(), "VmHWM:");
            double above = (peak - idle) / 1024.0, mib = static_cast<double>(body.size()) / (1 << 20);
            double d = median(direct), g = median(relayed);
            // The first of each meets memory not touched lately, which the
            // medians hide.
            std::printf(
                "\n%.0f MiB request body in messages of %zu KiB: status %d; direct %.0f ms, through the gateway "
                "%.0f ms (medians of 5; the first: %.0f ms and %.0f ms); gateway RSS idle %.1f MiB, peak %.1f MiB\n",
                mib, message_size >> 10, status, d, g, direct.front(), relayed.front(), idle / 1024.0, peak / 1024.0);
            report("large body: direct time / gateway time", d / g, "", d / g >= 0.5, ">= 0.5");
            std::printf("a bare relay (received into memory and sent on as it arrives, nothing else): %.0f ms\n", median(bare));
            report("large body: direct time / bare relay time", d / median(bare), "", true,
                   "reported only: the most a relay reaches");
            report("large body: gateway time / bare relay time", g / median(bare), "", g / median(bare) <= 1.3, "<= 1.3");
            report("peak RSS above idle / body size", above / mib, "", status == 200 && above / mib < 1.5, "< 1.5");
            relay.child.kill_group();
            (void)relay.child.wait();
        }
    }

    const char* server = std::getenv("KVA_TEST_LLAMA_SERVER");
    const char* model = std::getenv("KVA_TEST_TINY_MODEL");
    if (!wanted("tokens") && !wanted("first-token")) {
    } else if (!server || !*server || !model || !*model) {
        std::printf("\nKVA_TEST_LLAMA_SERVER / KVA_TEST_TINY_MODEL not set: the llama-server figures are left out\n");
    } else {
        std::uint16_t llama_port = free_port();
        kva::child_launch launch;
        launch.argv = {server, "-m",   model, "--host", "127.0.0.1", "--port", std::to_string(llama_port),
                       "-c",   "2048", "-t",  "2",      "-np",       "1"};
        launch.out = kva::stdio::null;
        launch.err = kva::stdio::null;
        auto llama = kva::child_process::spawn(launch);
        if (!llama) {
            std::printf("cannot start llama-server: %s\n", llama.error().c_str());
            return 1;
        }
        for (int i = 0; i < 600; ++i) {
            kva::http_request probe;
            probe.url = "http://127.0.0.1:" + std::to_string(llama_port) + "/health";
            probe.timeout = std::chrono::seconds(2);
            if (kva::http_agent().send(probe)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        host_process relay = start_host(host_program, home, llama_port);
        if (wanted("first-token")) {
            // The time from a short chat request to its first token, directly
            // and through the gateway, in turns so that both meet the same
            // load; each on a fresh connection, as llama-server closes a
            // stream's connection. The prompt is the same every time (the
            // server keeps it evaluated), so what differs is the path.
            const std::string request = kva::test::request_text(
                "POST", "/v1/chat/completions",
                R"({"model":"bench","stream":true,"max_tokens":2,"messages":[{"role":"user","content":"Hi"}]})");
            // The time to the answer's head and to its first token.
            auto first_token_ms = [&](std::uint16_t port) {
                auto start = clock_type::now();
                raw_connection c(port);
                c.send(request);
                c.read_until_text("\r\n\r\n");
                double head = ms_since(start);
                c.read_until([](const std::string& r) { return has_token(r); });
                double first = ms_since(start);
                c.read_until_text("data: [DONE]");
                return std::pair{head, first};
            };
            for (int i = 0; i < 20; ++i) first_token_ms(llama_port), first_token_ms(relay.port);  // warm up
            std::vector<double> direct, relayed, added, added_head;
            for (int i = 0; i < 400; ++i) {
                // Which goes first alternates, so neither always follows the other.
                bool direct_first = i % 2 == 0;
                auto a = first_token_ms(direct_first ? llama_port : relay.port);
                auto b = first_token_ms(direct_first ? relay.port : llama_port);
                auto [to_direct, to_relayed] = direct_first ? std::pair{a, b} : std::pair{b, a};
                direct.push_back(to_direct.second);
                relayed.push_back(to_relayed.second);
                added.push_back(to_relayed.second - to_direct.second);
                added_head.push_back(to_relayed.first - to_direct.first);
            }
            double d = median(direct), g = median(relayed);
            std::printf(
                "\nllama-server, tiny model, time to the first token (median of %zu): direct %.3f ms, through the "
                "gateway %.3f ms\n",
                direct.size(), d, g);
            report("added time to first token, median of pairs", median(added), "ms", median(added) < 0.5, "< 0.5 ms");
            report("added time to first token, difference of medians", g - d, "ms", true, "reported only");
            report("added time to the answer's head, median of pairs", median(added_head), "ms", true, "reported only");
        }
        if (wanted("tokens")) {
            std::vector<double> direct, relayed;
            tokens_per_second(llama_port, 16), tokens_per_second(relay.port, 16);  // warm up
            for (int i = 0; i < 7; ++i) {
                direct.push_back(tokens_per_second(llama_port, 400));
                relayed.push_back(tokens_per_second(relay.port, 400));
            }
            double d = median(direct), g = median(relayed);
            std::printf("\nllama-server, tiny model: direct %.1f tokens/s, through the gateway %.1f tokens/s\n", d, g);
            report("streamed tokens per second, gateway / direct", g / d, "", g / d >= 0.95, ">= 0.95");
        }
        relay.child.kill_group();
        (void)relay.child.wait();
        llama->kill_group();
        (void)llama->wait();
    }

    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
