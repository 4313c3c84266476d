#include "support/stand_in_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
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
            res.set_content_provider(reply.content_type, [run](size_t, httplib::DataSink& sink) {
                if (!(*run)(sink)) return false;
                sink.done();
                return true;
            });
            break;
    }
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

    void handle(const httplib::Request& req, httplib::Response& res) {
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

stand_in_server::stand_in_server() : impl_(std::make_unique<impl>()) {
    auto& s = impl_->server;
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    // Short keep-alive so that stopping never waits long on an idle client.
    s.set_keep_alive_timeout(1);
    s.set_write_timeout(60, 0);
    s.new_task_queue = [] { return new httplib::ThreadPool(16); };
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
