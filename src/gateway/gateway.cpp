#include "gateway/gateway.hpp"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "gateway/answers.hpp"
#include "gateway/arriving_body.hpp"
#include "gateway/client_stream.hpp"
#include "gateway/connections.hpp"
#include "gateway/model_field.hpp"
#include "gateway/relay.hpp"
#include "gateway/request_intake.hpp"
#include "models/model_servers.hpp"
#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/scheduling.hpp"
#include "platform/sockets.hpp"
#include "platform/thread_pool.hpp"

namespace kva {
namespace {

using handled = httplib::Server::HandlerResponse;

// Pending connections the kernel holds for us: a burst of clients (an agent
// fanning out requests) must not wait for the accept loop.
constexpr int listen_backlog = 1024;
// Requests served at the same moment, each on a thread of its own (the HTTP
// library reads bodies and writes answers with blocking calls). Connections
// waiting for a request hold no thread (see `connection_hub`).
constexpr std::size_t max_connection_threads = 8192;
// Such threads mostly sit in a poll: a small stack keeps thousands cheap.
// Nothing on them recurses deeply (JSON nesting is bounded at 128 levels).
constexpr std::size_t connection_stack_size = 512 * 1024;
// A thread with nothing to do for this long ends, so a burst of clients
// leaves no crowd of threads behind.
constexpr auto idle_thread_linger = std::chrono::seconds(2);
constexpr std::size_t keep_alive_requests = 1000;
// A served connection's thread waits this long for the client's next request
// before handing the connection back to the hub.
constexpr std::chrono::milliseconds next_request_linger{5};
// A body from this size on is relayed while it arrives (a smaller one is
// read whole first: it takes no time).
constexpr std::uint64_t arriving_body_threshold = 1u << 20;

// The library's server, serving each request whose head the connection hub
// has read through a `client_stream`.
class gateway_server final : public httplib::Server {
public:
    explicit gateway_server(const gateway_options& options) : options_(options) {}
    int listening_socket() const { return svr_sock_; }
    // Closes the listening socket (the library only does so from its own loop).
    void close_listener() {
        int fd = svr_sock_.exchange(INVALID_SOCKET);
        if (fd != INVALID_SOCKET) ::close(fd);
    }

    // Ends every wait for a request's rest now, so that stopping does not
    // wait out their time limits; answers being made and written go on to
    // their end.
    void stop_reading() { stopping_.raise(); }

    // The context of a request being served; none for a request the library
    // answers before it is set up (one it could not parse).
    request_context* context_of(const httplib::Request& req) {
        std::lock_guard lock(contexts_mutex_);
        auto it = contexts_.find(&req);
        return it == contexts_.end() ? nullptr : it->second;
    }

    // Serves the request at the start of `connection`'s bytes; then gives the
    // connection back to `hub` for its next request, or closes it: after an
    // answer the library made by itself (a request it could not parse, or
    // whose body it could not read), what follows on the connection is not
    // taken for a request. `linger`: how long to wait on this thread for the
    // next request (none for a connection served on the hub's thread).
    void serve(ready_connection connection, connection_hub& hub, std::chrono::milliseconds write_stall,
               std::chrono::milliseconds linger) {
        for (;;) {
            auto next = serve_one(connection, write_stall);
            // What the client still sends (a body refused from its head) is
            // read and dropped for a while, so that closing does not reset
            // the answer away before the client has read it.
            if (!next) return hub.drain(connection.fd);
            if (linger.count() == 0) return hub.give_back(connection.fd, std::move(*next), connection.served + 1);
            // A client that sends its next request at once (an agent's next
            // call) is served on this thread, without a hand-over to the hub
            // and back; any other waits in the hub, holding no thread.
            if (next->empty() && wait_readable_unless_stopped(connection.fd, stopping_.fd(), static_cast<int>(linger.count())) ==
                                     wait_outcome::ready) {
                std::array<char, 16 * 1024> buffer;
                ssize_t n = receive_now(connection.fd, buffer.data(), buffer.size());
                if (n == 0 || n == -2) return close_connection(connection.fd);
                if (n > 0) next->append(buffer.data(), static_cast<std::size_t>(n));
            }
            head_verdict head = read_head(*next);
            std::size_t served = connection.served + 1;
            if (head.outcome != head_verdict::whole) return hub.give_back(connection.fd, std::move(*next), served);
            connection = ready_connection{connection.fd, std::move(*next), served, head};
        }
    }

private:
    // Serves the request at the start of `connection`'s bytes: what has
    // arrived after it when the connection can carry another request, none
    // when it must be closed.
    std::optional<std::string> serve_one(ready_connection& connection, std::chrono::milliseconds write_stall) {
        client_stream stream(connection.fd, stopping_.fd(), options_, std::move(connection.bytes), write_stall);
        bool closing = false;
        request_context context{stream, {}, {}, false};
        const httplib::Request* request = nullptr;
        bool last = connection.served + 1 >= keep_alive_requests;
        bool ok = process_request(stream, last, closing, [&](httplib::Request& req) {
            request = &req;
            std::lock_guard lock(contexts_mutex_);
            contexts_[request] = &context;
        });
        if (request) {
            std::lock_guard lock(contexts_mutex_);
            contexts_.erase(request);
        }
        if (!ok || closing || last || !context.handled || !stream.in_step()) return std::nullopt;
        return stream.take_leftover();
    }

private:
    std::mutex contexts_mutex_;
    std::map<const httplib::Request*, request_context*> contexts_;
    gateway_options options_;
    wake_signal stopping_;
};

// Binds the server to 127.0.0.1:port, retrying while another process still
// holds the address, and answers the bound port.
result<std::uint16_t> bind_loopback(gateway_server& server, std::uint16_t port, std::chrono::milliseconds retry) {
    auto deadline = std::chrono::steady_clock::now() + retry;
    for (;;) {
        if (server.bind_to_port("127.0.0.1", port)) break;
        // The library does not say why; the same bind of our own does.
        int error = loopback_bind_error(port);
        bool in_use = error == EADDRINUSE || error == 0;
        if (!in_use || std::chrono::steady_clock::now() >= deadline) {
            if (error == 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
            return fail(os_error_text(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int fd = server.listening_socket();
    // The library listens with a backlog of 5; a second listen() widens it.
    KVA_CHECK(widen_listen_backlog(fd, listen_backlog));
    return local_port_of(fd);
}

constexpr std::string_view models_prefix = "/v1/models/";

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

struct gateway::impl {
    gateway_models models;
    std::uint64_t max_body;
    local_models_cache local_models;
    gateway_server server;
    std::unique_ptr<growing_pool> pool;
    std::unique_ptr<connection_hub> hub;
    std::uint16_t port = 0;

    std::string window_origin;
    std::chrono::milliseconds window_events_every;

    explicit impl(const gateway_options& options)
        : max_body(options.max_body),
          server(options),
          window_origin(options.window_origin),
          window_events_every(options.window_events_every) {}

    // How far apart the pieces of an event stream go to this request's client.
    std::chrono::milliseconds events_every(const httplib::Request& req) const {
        bool window = !window_origin.empty() && req.get_header_value("origin") == window_origin;
        return window ? window_events_every : std::chrono::milliseconds(0);
    }

    // A request that may carry a body: the body is read here, once, unless
    // its head alone is enough to refuse it.
    void handle_with_body(const httplib::Request& req, httplib::Response& res) {
        request_context* context = server.context_of(req);
        if (!context) return answer_error(res, 500, api_error("internal error"));
        context->handled = true;
        std::string path = path_of(req);
        request_line line{context->method, path, *context};
        bool relayed = route_for(line).answer == &impl::relay;
        if (refuse_by_head(req, res, *context, relayed)) return;
        if (std::uint64_t length = arriving_length(req, *context); length && relayed)
            return guarded(res, [&] { relay_arriving(req, res, *context, line, length); });
        auto body = read_body(req, *context, max_body);
        restore_method(req, *context);
        if (!body) {
            if (body.error() == body_failure::too_large) answer_too_large(res);
            else answer_error(res, 400, "bad body");
            add_server_headers(res);
            return close_after(req);
        }
        handle(req, res, *context, std::move(*body));
    }

    // Refuses, before any of its body is read, a request whose head says
    // enough: a coded body for a model server (see `relay`), or a body longer
    // than the limit. Nothing of the body is read, so the connection ends
    // after the answer.
    bool refuse_by_head(const httplib::Request& req, httplib::Response& res, request_context& context, bool relayed) {
        if (relayed && is_coded(context)) answer_coded(res, context);
        else if (announced_length(req) > max_body) answer_too_large(res);
        else return false;
        context.connection.begin_serving();
        context.connection.break_off();
        restore_method(req, context);
        add_server_headers(res);
        close_after(req);
        return true;
    }

    // A compressed body is refused, never inflated: its size once inflated
    // is the sender's to choose.
    static void answer_coded(httplib::Response& res, const request_context& context) {
        answer_error(res, 415,
                     api_error("content encoding '" + utf8_lossy(context.content_encoding) + "' is not accepted",
                               "invalid_request_error"));
    }

    void answer_too_large(httplib::Response& res) const {
        answer_error(res, 413,
                     api_error("request body is larger than " + std::to_string(max_body) + " bytes", "invalid_request_error"));
    }

    void handle_without_body(const httplib::Request& req, httplib::Response& res) {
        request_context* context = server.context_of(req);
        if (!context) return answer_error(res, 500, api_error("internal error"));
        context->handled = true;
        context->connection.begin_serving();
        handle(req, res, *context, {});
    }

    // A request carrying a body was handed to the library as a POST so that
    // it reads the body; its answer goes out for the method the client sent
    // (a HEAD's without a body).
    static void restore_method(const httplib::Request& req, const request_context& context) {
        const_cast<httplib::Request&>(req).method = context.method;
    }

    // The answer to a request that could not be read whole ends the connection.
    static void close_after(const httplib::Request& req) {
        auto& request = const_cast<httplib::Request&>(req);
        request.headers.erase("Connection");
        request.set_header("Connection", "close");
    }

    // What a request is for, by the method the client sent and its path up
    // to the "?"; the first route that matches answers.
    struct request_line {
        const std::string& method;
        const std::string& path;
        const request_context& context;
    };
    struct route {
        bool (*matches)(const request_line& line);
        void (impl::*answer)(const httplib::Request& req, httplib::Response& res, const request_line& line, std::string body);
    };
    static std::span<const route> routes();

    // Answers by the first route that matches.
    void handle(const httplib::Request& req, httplib::Response& res, const request_context& context, std::string body) {
        guarded(res, [&] {
            std::string path = path_of(req);
            request_line line{context.method, path, context};
            (this->*route_for(line).answer)(req, res, line, std::move(body));
        });
    }

    static const route& route_for(const request_line& line) {
        auto table = routes();
        return *std::find_if(table.begin(), table.end(), [&](const route& r) { return r.matches(line); });
    }

    // The one place where an answer's exceptions end: whatever `answer`
    // throws becomes a 500 with its text.
    template <class Answer>
    static void guarded(httplib::Response& res, Answer answer) {
        try {
            answer();
        } catch (const std::exception& e) {
            res = httplib::Response();
            answer_error(res, 500, api_error(utf8_lossy(e.what())));
        } catch (...) {
            res = httplib::Response();
            answer_error(res, 500, api_error("internal error"));
        }
        add_server_headers(res);
    }

    void preflight(const httplib::Request&, httplib::Response& res, const request_line&, std::string) {
        res.status = 204;
        res.set_header("access-control-allow-origin", "*");
        res.set_header("access-control-allow-headers", "*");
        res.set_header("access-control-allow-methods", "*");
    }

    void health(const httplib::Request&, httplib::Response& res, const request_line&, std::string) {
        json_response(res, json{{"status", "ok"}}, 200);
    }

    void models_list(const httplib::Request&, httplib::Response& res, const request_line&, std::string) {
        json_response(res, model_list(), 200);
    }

    void not_found(const httplib::Request&, httplib::Response& res, const request_line&, std::string) {
        answer_error(res, 404, "not found");
    }

    // The "/v1/models" element of each local model.
    json model_entries() {
        std::vector<std::string> running = models.running_ids();
        json data = json::array();
        for (const auto& m : list_local_models()) {
            bool loaded = std::find(running.begin(), running.end(), m.id) != running.end();
            data.push_back(json{{"id", m.id}, {"loaded", loaded}, {"object", "model"}, {"owned_by", "local"}, {"size", m.size}});
        }
        return data;
    }

    json model_list() { return json{{"data", model_entries()}, {"object", "list"}}; }

    // "/v1/models/{id}": the element of the list whose id is the rest of the
    // path (percent-decoded: an id holds "/"), or 404 in the API's shape.
    void model_entry(const httplib::Request&, httplib::Response& res, const request_line& line, std::string) {
        std::string id = percent_decoded(std::string_view(line.path).substr(models_prefix.size()));
        for (json& entry : model_entries())
            if (entry["id"] == id) return json_response(res, entry, 200);
        answer_error(res, 404, api_error("unknown model '" + utf8_lossy(id) + "'", "invalid_request_error"));
    }

    void bad_target(const httplib::Request&, httplib::Response& res, const request_line&, std::string) {
        answer_error(res, 400, "bad request");
    }

    void relay(const httplib::Request& req, httplib::Response& res, const request_line& line, std::string body) {
        const std::string& method = line.method;
        const std::string& path = line.path;
        // A body is refused from the head (see `refuse_by_head`); so is a
        // coding announced without one.
        if (is_coded(line.context)) return answer_coded(res, line.context);
        std::optional<std::string> found = model_name_in_body(body);
        if (!found) return answer_error(res, 400, "bad body");
        const std::string& name = *found;
        std::shared_ptr<const std::vector<LocalModel>> local = local_models.get();
        const LocalModel* model = find_local_model(*local, name);
        if (!model) return answer_error(res, 404, api_error("unknown model '" + name + "'", "invalid_request_error"));

        // A request that comes while the model loads (for another request or
        // from the UI) waits for that one start and gets its outcome.
        auto port = models.server_port(model->id);
        if (!port) return answer_error(res, 503, api_error(port.error(), "server_error"));

        // A server that has died leaves the table here, so the next request
        // starts it afresh.
        if (!relay_to_model_server(*port, path, std::move(body), line.context.connection.socket(), req, res, method,
                                   events_every(req)) &&
            models.server_unreachable)
            models.server_unreachable(model->id);
    }

    // A body that is relayed while it arrives (see `arriving_body`): the
    // upload to the model server that its first top-level "model" names
    // starts on a thread of its own as soon as that name has arrived. When
    // the whole body is judged otherwise (not UTF-8, not JSON, a later
    // "model" naming another one) the upload is cut short and the body is
    // answered as any other.
    void relay_arriving(const httplib::Request& req, httplib::Response& res, request_context& context, const request_line& line,
                        std::uint64_t length) {
        arriving_body body(context.connection, length);
        std::shared_ptr<const std::vector<LocalModel>> local = local_models.get();
        struct upload {
            std::thread thread;
            std::string model_id;
            result<std::uint16_t> port = fail("not started");
            std::optional<result<model_server_answer>> sent;
        } up;
        struct ending {  // the upload ends before what it reads goes
            arriving_body& body;
            std::thread& thread;
            ~ending() {
                body.abort();
                if (thread.joinable()) thread.join();
            }
        } end{body, up.thread};
        auto start = [&](const std::string& name) {
            const LocalModel* model = find_local_model(*local, name);
            if (!model) return;
            up.model_id = model->id;
            up.thread = std::thread([&] {
                try {
                    up.port = models.server_port(up.model_id);
                    if (up.port)
                        up.sent = call_model_server(*up.port, line.path, length, body.pieces(), context.connection.socket());
                } catch (const std::exception& e) {
                    up.port = fail(e.what());
                } catch (...) {  // nothing may leave a thread: it would end the app
                    up.port = fail("internal error");
                }
                if (!up.port) body.abort();
            });
        };
        auto name = model_name_in_arriving_body(
            body.whole(), [&](std::size_t n) { return body.more(n); }, start);
        const LocalModel* model = name && !body.broken() ? find_local_model(*local, *name) : nullptr;
        bool as_uploaded = model && model->id == up.model_id;
        if (as_uploaded) body.release();
        else body.abort();
        if (up.thread.joinable()) up.thread.join();
        context.connection.begin_serving();
        restore_method(req, context);
        if (body.broken()) {
            answer_error(res, 400, "bad body");
            return close_after(req);
        }
        if (!as_uploaded) return relay(req, res, line, body.take());
        if (!up.port) return answer_error(res, 503, api_error(up.port.error(), "server_error"));
        if (!pass_on(std::move(*up.sent), req, res, line.method, events_every(req)) && models.server_unreachable)
            models.server_unreachable(model->id);
    }

    // The length of a body to relay while it arrives: a large one with a
    // length and no coding; 0 for any other (read whole first).
    static std::uint64_t arriving_length(const httplib::Request& req, const request_context& context) {
        if (is_coded(context)) return 0;
        std::uint64_t length = announced_length(req);
        return length >= arriving_body_threshold ? length : 0;
    }

    // Answers the library makes by itself (a body it could not read, a
    // request it could not parse, a method it does not route) get the
    // gateway's JSON and headers too.
    static handled library_error(const httplib::Request& req, httplib::Response& res) {
        if (res.has_header("access-control-allow-origin")) return handled::Unhandled;  // our own answer
        // What follows an answer the library made by itself is not read as a
        // request (see `gateway_server::serve`): the client is told so.
        close_after(req);
        if (res.status == 400 && routable_method(req.method)) answer_error(res, 400, "bad body");
        else if (res.status == 400) answer_error(res, 400, "bad request");
        else if (res.status == 404) answer_error(res, 404, "not found");
        else res.set_header("access-control-allow-origin", "*");
        add_server_headers(res);
        return handled::Handled;
    }

    status listen(const gateway_options& options) {
        // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a
        // second instance bind the same port and take half the connections.
        server.set_socket_options(allow_address_reuse);
        server.set_tcp_nodelay(true);
        server.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) { return normalise_request(req, server.context_of(req)); });
        server.set_error_handler(httplib::Server::HandlerWithResponse(&impl::library_error));
        // Requests that carry a body reach the library as one of the methods
        // whose handlers read it (see `normalise_request`).
        // The body is read from the connection (see `read_body`), never
        // through the library's reader.
        auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
            handle_with_body(req, res);
        };
        auto without_body = [this](const httplib::Request& req, httplib::Response& res) { handle_without_body(req, res); };
        const std::string any = "[\\s\\S]*";
        server.Get(any, without_body);
        server.Options(any, without_body);
        server.Post(any, with_body);
        server.Put(any, with_body);
        server.Patch(any, with_body);
        server.Delete(any, with_body);

        port = KVA_TRY(bind_loopback(server, options.port, options.bind_retry));
        pool = std::make_unique<growing_pool>(thread_pool_options{
            .max_threads = max_connection_threads, .stack_size = connection_stack_size, .idle_linger = idle_thread_linger});
        hub_options connections{
            .head_timeout = options.request_head_timeout,
            .keep_alive = options.keep_alive,
            .accept = options.accept ? options.accept : accept_connection,
            .serve = [this, stall = options.write_stall](ready_connection c,
                                                         connection_hub& hub) { dispatch(std::move(c), hub, stall); },
            .refusal = refusal_text,
        };
        hub = std::make_unique<connection_hub>(server.listening_socket(), std::move(connections));
        return {};
    }

    // On the hub's thread: a probe of "/health" is answered there at once
    // (its answer is short and never waits, and a writer that would have to
    // wait loses its connection), so it never waits behind thread starts or
    // busy threads; every other request gets a thread.
    // The hub comes as an argument: its thread may hand over a connection
    // before `hub` has been assigned.
    void dispatch(ready_connection connection, connection_hub& hub, std::chrono::milliseconds stall) {
        constexpr std::chrono::milliseconds none{0};
        if (is_health_probe(connection)) return server.serve(std::move(connection), hub, none, none);
        pool->submit([this, &hub, stall, c = std::make_shared<ready_connection>(std::move(connection))]() mutable {
            // A relay's thread wakes for each piece of a stream while the
            // model server keeps the cores busy: it passes the piece on at
            // once rather than after the model server's turn.
            static thread_local bool prompt = (prefer_short_time_slices(), true);
            (void)prompt;
            server.serve(std::move(*c), hub, stall, next_request_linger);
        });
    }

    static bool is_health_probe(const ready_connection& connection) {
        if (!connection.head.bodiless) return false;
        std::string_view line(connection.bytes);
        line = line.substr(0, line.find('\r'));
        return line == "GET /health HTTP/1.1" || line == "GET /health HTTP/1.0" || line == "HEAD /health HTTP/1.1";
    }

    // The whole answer to a head that is refused before the library sees it.
    static std::string refusal_text(int status) {
        httplib::Response res;
        bool too_large = status == 431;
        answer_error(res, status, too_large ? "request head too large" : "bad request");
        std::string text =
            "HTTP/1.1 " + std::to_string(status) + (too_large ? " Request Header Fields Too Large\r\n" : " Bad Request\r\n");
        text += "Connection: close\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
        for (const auto& [name, value] : res.headers) text += name + ": " + value + "\r\n";
        text += "Date: " + http_date() + "\r\nServer: " + http_user_agent + "\r\n\r\n" + res.body;
        return text;
    }

    ~impl() {
        server.stop_reading();
        if (hub) hub->stop();
        if (pool) pool->shutdown();
        hub.reset();
        server.close_listener();
    }
};

// One registration per line.
std::span<const gateway::impl::route> gateway::impl::routes() {
    // clang-format off
    static constexpr route table[] = {
        {[](const request_line& l) { return l.method == "OPTIONS"; },                              &impl::preflight},
        {[](const request_line& l) { return l.path == "/health"; },                                &impl::health},
        {[](const request_line& l) { return l.path == "/v1/models"; },                             &impl::models_list},
        {[](const request_line& l) { return l.path.starts_with("/v1/") && has_control_byte(l.path); }, &impl::bad_target},
        {[](const request_line& l) { return l.path.starts_with(models_prefix) && l.path.size() > models_prefix.size(); }, &impl::model_entry},
        {[](const request_line& l) { return l.path.starts_with("/v1/") && !has_dot_segment(l.path); }, &impl::relay},
        {[](const request_line&) { return true; },                                                 &impl::not_found},
    };
    // clang-format on
    return table;
}

gateway::gateway(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
gateway::~gateway() = default;

std::uint16_t gateway::port() const { return impl_->port; }

result<std::unique_ptr<gateway>> gateway::start(gateway_models models, const gateway_options& options) {
    allow_many_open_descriptors();
    auto state = std::make_unique<impl>(options);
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

status start_gateway(std::shared_ptr<running_model_table> table, std::uint16_t port, std::string window_origin) {
    auto started = gateway::start(model_servers_for_gateway(std::move(table)),
                                  gateway_options{.port = port, .window_origin = std::move(window_origin)});
    if (!started) return fail(started.error());
    // It serves until the process ends; nothing stops it at exit (stopping
    // would wait for streams in flight).
    (void)started->release();
    return {};
}

}  // namespace kva
