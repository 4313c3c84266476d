#include "gateway/gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "models/model_servers.hpp"
#include "platform/os_error.hpp"

namespace kva {
namespace {

using handled = httplib::Server::HandlerResponse;

// A relayed answer goes out in chunks of at most this many bytes, each sent
// as soon as its bytes have arrived from the model server.
constexpr std::size_t relay_chunk_size = 8192;
// The most taken from the model server's answer at once.
constexpr std::size_t relay_read_size = 64 * 1024;
// Pending connections the kernel holds for us: a burst of clients (an agent
// fanning out requests) must not wait for the accept loop.
constexpr int listen_backlog = 1024;
// Connections served at the same moment; more wait for a free thread.
constexpr std::size_t max_connection_threads = 1024;
// A reader that takes nothing for this long is taken for gone (a stream to a
// slow reader must not be cut after a few seconds).
constexpr time_t write_timeout_seconds = 300;
constexpr time_t read_timeout_seconds = 60;
constexpr std::size_t keep_alive_requests = 1000;

// One thread per connection being served; threads stay for reuse. A streamed
// answer or a model start holds its connection's thread for its whole life,
// so a fixed small pool would make every other client wait behind them.
class growing_task_queue final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < max_connection_threads)
            threads_.emplace_back([this] { work(); });
        wake_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, nothing left to run
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The library's server, with access to its listening socket.
class gateway_server final : public httplib::Server {
public:
    int listening_socket() const { return svr_sock_; }
};

// The error of binding 127.0.0.1:port right now (0 when it would succeed).
int bind_error(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

result<std::uint16_t> local_port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(last_os_error_text());
    return ntohs(address.sin_port);
}

// Binds the server to 127.0.0.1:port, retrying while another process still
// holds the address, and answers the bound port.
result<std::uint16_t> bind_loopback(gateway_server& server, std::uint16_t port, std::chrono::milliseconds retry) {
    auto deadline = std::chrono::steady_clock::now() + retry;
    for (;;) {
        if (server.bind_to_port("127.0.0.1", port)) break;
        // The library does not say why; the same bind of our own does.
        int error = bind_error(port);
        bool in_use = error == EADDRINUSE || error == 0;
        if (!in_use || std::chrono::steady_clock::now() >= deadline) {
            if (error == 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
            return fail(os_error_text(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int fd = server.listening_socket();
    // The library listens with a backlog of 5; a second listen() widens it.
    if (::listen(fd, listen_backlog) != 0) return fail(last_os_error_text());
    return local_port_of(fd);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string http_date() {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm t{};
    ::gmtime_r(&now, &t);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// What the server adds to every answer by itself.
void add_server_headers(httplib::Response& res) {
    res.set_header("Date", http_date());
    res.set_header("Server", http_user_agent);
}

// The library names the header "Content-Type" itself; the gateway's own
// headers are all written in lower case.
void set_content_type(httplib::Response& res, const std::string& type) {
    res.headers.erase("Content-Type");
    res.set_header("content-type", type);
}

void json_response(httplib::Response& res, const json& value, int status) {
    res.status = status;
    res.set_content(to_compact(value), "application/json");
    set_content_type(res, "application/json");
    res.set_header("access-control-allow-origin", "*");
}

json model_error(std::string message, std::string_view type) {
    return json{{"error", json{{"message", std::move(message)}, {"type", type}}}};
}

// The request's method as the client sent it. The library reads a body only
// for POST-like methods; a GET, HEAD or OPTIONS that carries one is handed
// on as a POST (see `normalise_request`) and keeps its real method here.
thread_local std::string client_method;

bool carries_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    auto length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// Runs before the body is read and before the library picks a handler.
// The request object belongs to the library's worker and is not const there.
handled normalise_request(const httplib::Request& request, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(request);
    client_method = req.method;
    // The library would compress answers on its own (buffering a stream and
    // changing relayed bytes); answers go out exactly as made.
    req.headers.erase("Accept-Encoding");
    // Nor does it slice answers into ranges.
    req.headers.erase("Range");
    req.ranges.clear();
    if (!carries_body(req)) {
        // Without a length the library would read a POST-like body until the
        // client closes; a request that announces none has none.
        req.headers.erase("Content-Length");
        req.set_header("Content-Length", "0");
    } else if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
        req.method = "POST";
    }
    return handled::Unhandled;
}

// The request target up to its first "?".
std::string path_of(const httplib::Request& req) {
    const std::string& target = req.target;
    return target.substr(0, target.find('?'));
}

// `bytes` in the chunked transfer coding, as chunks of at most
// `relay_chunk_size` bytes, replacing what `out` held.
void frame_chunks(std::string_view bytes, std::string& out) {
    out.clear();
    while (!bytes.empty()) {
        std::size_t size = std::min(bytes.size(), relay_chunk_size);
        char line[20];
        int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
        out.append(line, static_cast<std::size_t>(length));
        out.append(bytes.substr(0, size));
        out.append("\r\n");
        bytes.remove_prefix(size);
    }
}

// The methods the library hands to the gateway; it refuses others itself.
bool routable_method(const std::string& method) {
    for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
        if (method == m) return true;
    return false;
}

bool carries_no_answer_body(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

const LocalModel* find_local_model(const std::vector<LocalModel>& models, std::string_view name) {
    for (const auto& m : models)
        if (m.id == name) return &m;
    for (const auto& m : models)
        if (m.name == name) return &m;
    std::string tail = "/" + std::string(name);
    for (const auto& m : models)
        if (m.id.ends_with(tail)) return &m;
    return nullptr;
}

std::string requested_model_name(std::string_view body) {
    // A byte-order mark is not JSON.
    if (body.starts_with("\xEF\xBB\xBF")) return {};
    auto value = parse_json_body(body);
    if (!value || !value->is_object()) return {};
    auto it = value->find("model");
    if (it == value->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string relayed_media_type(const std::optional<std::string>& content_type) {
    if (!content_type) return "text/plain";
    std::string_view type(*content_type);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return type.empty() ? std::string("text/plain") : std::string(type);
}

struct gateway::impl {
    gateway_models models;
    gateway_server server;
    std::thread thread;
    std::uint16_t port = 0;

    void handle(const httplib::Request& req, httplib::Response& res) {
        try {
            route(req, res);
        } catch (const std::exception& e) {
            res = httplib::Response();
            json_response(res, json{{"error", json{{"message", utf8_lossy(e.what())}}}}, 500);
        } catch (...) {
            res = httplib::Response();
            json_response(res, json{{"error", json{{"message", "internal error"}}}}, 500);
        }
        add_server_headers(res);
    }

    void route(const httplib::Request& req, httplib::Response& res) {
        const std::string& method = client_method;
        std::string path = path_of(req);
        if (method == "OPTIONS") {
            res.status = 204;
            res.set_header("access-control-allow-origin", "*");
            res.set_header("access-control-allow-headers", "*");
            res.set_header("access-control-allow-methods", "*");
        } else if (path == "/health") {
            json_response(res, json{{"status", "ok"}}, 200);
        } else if (path == "/v1/models") {
            json_response(res, model_list(), 200);
        } else if (path.starts_with("/v1/")) {
            relay(req, res, method, path);
        } else {
            json_response(res, json{{"error", "not found"}}, 404);
        }
    }

    json model_list() {
        std::vector<std::string> running = models.running_ids();
        json data = json::array();
        for (const auto& m : list_local_models()) {
            bool loaded = std::find(running.begin(), running.end(), m.id) != running.end();
            data.push_back(json{{"id", m.id}, {"loaded", loaded}, {"object", "model"}, {"owned_by", "local"}, {"size", m.size}});
        }
        return json{{"data", std::move(data)}, {"object", "list"}};
    }

    void relay(const httplib::Request& req, httplib::Response& res, const std::string& method, const std::string& path) {
        const std::string& body = req.body;
        if (!is_valid_utf8(body)) return json_response(res, json{{"error", "bad body"}}, 400);

        std::string name = requested_model_name(body);
        std::vector<LocalModel> local = list_local_models();
        const LocalModel* model = find_local_model(local, name);
        if (!model) return json_response(res, model_error("unknown model '" + name + "'", "invalid_request_error"), 404);

        // A request that comes while the model loads (for another request or
        // from the UI) waits for that one start and gets its outcome.
        auto port = models.server_port(model->id);
        if (!port) return json_response(res, model_error(port.error(), "server_error"), 503);

        http_request forward;
        forward.method = "POST";
        forward.url = "http://127.0.0.1:" + std::to_string(*port) + path;
        forward.header("content-type", "application/json");
        auto sent = http_agent().send(forward, body);
        std::optional<http_response> answer;
        if (sent) answer.emplace(std::move(*sent));
        else if (sent.error().response) answer.emplace(std::move(*sent.error().response));
        else {
            // A server that has died leaves the table here, so the next
            // request starts it afresh.
            if (models.server_unreachable) models.server_unreachable(model->id);
            return json_response(res, json{{"error", json{{"message", sent.error().text}}}}, 502);
        }

        answer_with(std::move(*answer), req, res, method);
    }

    // Passes the model server's answer on: its status, its media type, and
    // its body as it arrives.
    static void answer_with(http_response upstream, const httplib::Request& req, httplib::Response& res,
                            const std::string& method) {
        std::string type = relayed_media_type(upstream.header("content-type"));
        res.status = upstream.status();
        if (method == "HEAD" || carries_no_answer_body(res.status)) {
            relayed_headers(res, type);
            return;
        }
        if (req.version == "HTTP/1.0") {
            // No chunked encoding in HTTP/1.0: the whole body, with its length.
            std::string whole;
            char buffer[64 * 1024];
            for (;;) {
                auto n = upstream.read(buffer, sizeof buffer);
                if (!n) return json_response(res, json{{"error", json{{"message", n.error()}}}}, 502);
                if (*n == 0) break;
                whole.append(buffer, *n);
            }
            res.set_content(whole, type.c_str());
            relayed_headers(res, type);
            return;
        }
        auto source = std::make_shared<http_response>(std::move(upstream));
        // The chunks are framed here rather than by the library, so that the
        // chunks of bytes that arrived together leave in one write.
        res.set_content_provider(type.c_str(), [source](std::size_t, httplib::DataSink& sink) {
            std::vector<char> buffer(relay_read_size);
            std::string framed;
            for (;;) {
                // Whatever the model server has sent by now, at least a byte.
                auto n = source->read(buffer.data(), buffer.size());
                // A model server that breaks off mid-body: the client's
                // stream ends without its closing chunk, so it sees the cut.
                if (!n) return false;
                if (*n == 0) break;
                frame_chunks(std::string_view(buffer.data(), *n), framed);
                // The client went away: returning drops the model server's
                // connection, which stops its generation.
                if (!sink.write(framed.data(), framed.size())) return false;
            }
            if (!sink.write("0\r\n\r\n", 5)) return false;
            sink.done();
            return true;
        });
        res.set_header("Transfer-Encoding", "chunked");
        relayed_headers(res, type);
    }

    // The three headers of a relayed answer.
    static void relayed_headers(httplib::Response& res, const std::string& type) {
        set_content_type(res, type);
        res.set_header("access-control-allow-origin", "*");
        res.set_header("cache-control", "no-cache");
    }

    // Answers the library makes by itself (a body it could not read, a
    // request it could not parse, a method it does not route) get the
    // gateway's JSON and headers too.
    static handled library_error(const httplib::Request& req, httplib::Response& res) {
        if (res.has_header("access-control-allow-origin")) return handled::Unhandled;  // our own answer
        if (res.status == 400 && routable_method(req.method)) json_response(res, json{{"error", "bad body"}}, 400);
        else if (res.status == 400) json_response(res, json{{"error", "bad request"}}, 400);
        else if (res.status == 404) json_response(res, json{{"error", "not found"}}, 404);
        else res.set_header("access-control-allow-origin", "*");
        add_server_headers(res);
        return handled::Handled;
    }

    status listen(const gateway_options& options) {
        server.new_task_queue = [] { return new growing_task_queue; };
        // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a
        // second instance bind the same port and take half the connections.
        server.set_socket_options([](int fd) {
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server.set_tcp_nodelay(true);
        server.set_keep_alive_timeout(options.keep_alive.count());
        server.set_keep_alive_max_count(keep_alive_requests);
        server.set_read_timeout(read_timeout_seconds, 0);
        server.set_write_timeout(write_timeout_seconds, 0);
        server.set_pre_routing_handler(normalise_request);
        server.set_error_handler(httplib::Server::HandlerWithResponse(&impl::library_error));
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        const std::string any = "[\\s\\S]*";
        server.Get(any, handler);
        server.Post(any, handler);
        server.Put(any, handler);
        server.Patch(any, handler);
        server.Delete(any, handler);
        server.Options(any, handler);

        port = KVA_TRY(bind_loopback(server, options.port, options.bind_retry));
        thread = std::thread([this] { server.listen_after_bind(); });
        // stop() only acts on a server that runs.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    }

    ~impl() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

gateway::gateway(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
gateway::~gateway() = default;

std::uint16_t gateway::port() const { return impl_->port; }

result<std::unique_ptr<gateway>> gateway::start(gateway_models models, const gateway_options& options) {
    auto state = std::make_unique<impl>();
    state->models = std::move(models);
    try {
        KVA_CHECK(state->listen(options));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return std::unique_ptr<gateway>(new gateway(std::move(state)));
}

gateway_models model_servers_for_gateway(std::shared_ptr<running_model_table> table) {
    gateway_models models;
    models.running_ids = [table] {
        std::vector<std::string> ids;
        for (auto& entry : running_models(*table)) ids.push_back(std::move(entry.id));
        return ids;
    };
    models.server_port = [table](const std::string& id) { return start_model_server(*table, id); };
    models.server_unreachable = [table](const std::string& id) { forget_exited_servers(*table, id); };
    return models;
}

status start_gateway(std::shared_ptr<running_model_table> table, std::uint16_t port) {
    auto started = gateway::start(model_servers_for_gateway(std::move(table)), gateway_options{.port = port});
    if (!started) return fail(started.error());
    // It serves until the process ends; nothing stops it at exit (stopping
    // would wait for streams in flight).
    (void)started->release();
    return {};
}

}  // namespace kva
