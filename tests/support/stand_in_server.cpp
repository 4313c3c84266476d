#include "support/stand_in_server.hpp"

#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace kva::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Headers the server library adds to each request for its own use.
bool library_header(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct route_entry {
    std::string method;
    std::string path;
    stand_in_route handler;

    bool matches(const recorded_request& r) const {
        if (method != "*" && method != r.method) return false;
        if (path.ends_with('*')) return r.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
        return path == r.path;
    }
};

recorded_request record(const httplib::Request& req) {
    recorded_request r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    r.remote_port = req.remote_port;
    for (const auto& [name, value] : req.headers)
        if (!library_header(name)) r.headers.emplace_back(name, value);
    return r;
}

// This worker thread's connection (a duplicate of its socket), once known.
thread_local int serving_connection = -1;

// Runs the reply's stream once; a second call from the library (the stream
// wrote less than it announced) cuts the connection.
struct stream_run {
    std::function<bool(const body_writer&)> stream;
    bool ran = false;

    bool operator()(httplib::DataSink& sink) {
        if (ran) return false;
        ran = true;
        body_writer write = [&sink](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); };
        return stream(write);
    }
};

void answer(const stand_in_reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    using framing = body_framing;
    auto stream = reply.stream;
    if (!stream && reply.framing == framing::length) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    if (!stream) {
        stream = [body = reply.body](const body_writer& write) { return body.empty() || write(body); };
    }
    auto run = std::make_shared<stream_run>(stream_run{std::move(stream)});
    switch (reply.framing) {
        case framing::length:
            res.set_content_provider(reply.announced_length, reply.content_type,
                                     [run](size_t, size_t, httplib::DataSink& sink) { return (*run)(sink); });
            break;
        case framing::chunked:
            res.set_chunked_content_provider(reply.content_type, [run](size_t, httplib::DataSink& sink) {
                if (!(*run)(sink)) return false;
                sink.done();
                return true;
            });
            break;
        case framing::until_close:
            // The body ends where the connection does. The library would
            // keep it open for a next request: its sending side is shut here.
            res.set_header("Connection", "close");
            res.set_content_provider(reply.content_type, [run](size_t, httplib::DataSink& sink) {
                if (!(*run)(sink)) return false;
                sink.done();
                if (serving_connection >= 0) ::shutdown(serving_connection, SHUT_WR);
                return true;
            });
            break;
    }
}

// The port of a socket's local (or, with `peer`, remote) IPv4 address; 0
// when `fd` is no such socket.
int port_of(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    auto* a = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, a, &size) : ::getsockname(fd, a, &size)) != 0) return 0;
    return address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

// A descriptor of our own for the server's side of the connection between
// 127.0.0.1:`port` and the client's `remote_port`, or -1. The server library
// does not hand out its sockets, so the process's descriptors are tried:
// each is duplicated first, so one that another thread closes meanwhile is
// never mistaken for ours.
int own_connection_descriptor(int port, int remote_port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) continue;
        if (port_of(copy, false) == port && port_of(copy, true) == remote_port) return copy;
        ::close(copy);
    }
    return -1;
}

}  // namespace

std::optional<std::string> recorded_request::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

stand_in_reply stand_in_reply::text(std::string body, int status) {
    stand_in_reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

stand_in_reply stand_in_reply::json(std::string body, int status) {
    stand_in_reply r = text(std::move(body), status);
    r.content_type = "application/json";
    return r;
}

stand_in_reply stand_in_reply::redirect(std::string location, int status) {
    stand_in_reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct stand_in_server::impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stop_signal;
    bool stopping = false;
    std::vector<route_entry> routes;
    std::vector<recorded_request> seen;
    // The connections being served, so that stopping can cut them: a client
    // that keeps an idle connection alive would otherwise hold stop() for
    // the whole keep-alive time.
    std::set<int> connections;

    void remember_connection(const httplib::Request& req) {
        if (serving_connection >= 0) return;
        int fd = own_connection_descriptor(port, req.remote_port);
        if (fd < 0) return;
        std::lock_guard lock(mutex);
        serving_connection = fd;
        connections.insert(fd);
        if (stopping) ::shutdown(fd, SHUT_RDWR);
    }
    // Called on the worker once its connection is closed.
    void forget_connection() {
        if (serving_connection < 0) return;
        std::lock_guard lock(mutex);
        connections.erase(serving_connection);
        ::close(serving_connection);
        serving_connection = -1;
    }
    void cut_connections() {
        std::lock_guard lock(mutex);
        for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        remember_connection(req);
        recorded_request r = record(req);
        stand_in_route handler;
        {
            std::lock_guard lock(mutex);
            seen.push_back(r);
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if (it->matches(r)) {
                    handler = it->handler;
                    break;
                }
            }
        }
        if (!handler) {
            answer(stand_in_reply::text("no route", 404), res);
            return;
        }
        try {
            answer(handler(r), res);
        } catch (const std::exception& e) {
            answer(stand_in_reply::text(std::string("route failed: ") + e.what(), 500), res);
        }
    }
};

namespace {

// The library's thread pool; each task serves one connection to its end, and
// then the connection is forgotten.
class connection_pool final : public httplib::TaskQueue {
public:
    explicit connection_pool(stand_in_server::impl& server) : server_(server) {}
    void enqueue(std::function<void()> serve) override {
        threads_.enqueue([this, serve = std::move(serve)] {
            serve();
            server_.forget_connection();
        });
    }
    void shutdown() override { threads_.shutdown(); }

private:
    stand_in_server::impl& server_;
    httplib::ThreadPool threads_{16};
};

}  // namespace

stand_in_server::stand_in_server() : impl_(std::make_unique<impl>()) {
    auto& s = impl_->server;
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    s.set_keep_alive_timeout(1);
    s.set_write_timeout(60, 0);
    s.new_task_queue = [this] { return new connection_pool(*impl_); };
    impl_->port = s.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("stand-in server could not bind 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() only acts on a running server: wait until it runs.
    while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

stand_in_server::~stand_in_server() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_signal.notify_all();
    impl_->server.stop();
    impl_->cut_connections();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void stand_in_server::route(std::string method, std::string path, stand_in_route handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(route_entry{std::move(method), std::move(path), std::move(handler)});
}

std::uint16_t stand_in_server::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string stand_in_server::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<recorded_request> stand_in_server::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t stand_in_server::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen.size();
}

bool stand_in_server::wait_for_stop(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->stop_signal.wait_for(lock, limit, [&] { return impl_->stopping; });
}

}  // namespace kva::test
