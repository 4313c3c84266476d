#pragma once
// The OpenAI-compatible endpoint on 127.0.0.1: "/health", "/v1/models" and
// the cross-origin preflight are answered here; every other request under
// "/v1/" goes to the llama-server of the local model that its body names in
// "model" (started on demand), and that server's answer streams back as it
// arrives. A large request body goes on to the model server while it
// arrives, its last byte once the whole body has been checked. Requests are
// served concurrently, each on a thread of its own; connections waiting for
// a request hold none, and a client that is slow to send its request, sends
// an oversized head or stops reading its answer is cut off, so a crowd of
// slow or idle connections cannot keep others out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gateway/model_field.hpp"
#include "models/model_library.hpp"
#include "platform/sockets.hpp"

namespace kva {

class running_model_table;

// What the gateway asks of the model servers, afresh for every request.
struct gateway_models {
    // Ids of the servers in the running table (healthy or still starting).
    std::function<std::vector<std::string>()> running_ids;
    // The port of the model's server, starting it and waiting until it is
    // healthy when it does not run yet, or waiting for the start that is
    // loading it; or the start's error text.
    std::function<result<std::uint16_t>(const std::string& id)> server_port;
    // Told when the model's server could not be reached, so a server that
    // has exited is dropped (optional).
    std::function<void(const std::string& id)> server_unreachable = nullptr;
};

// The real model servers behind `table`.
gateway_models model_servers_for_gateway(std::shared_ptr<running_model_table> table);

// The model a request names: the first (in the list's order) whose id is
// `name`, else the first whose file stem is `name`, else the first whose id
// ends with "/" + `name`; null when none.
const LocalModel* find_local_model(const std::vector<LocalModel>& models, std::string_view name);

// The content type relayed to the client: the model server's media type
// without its parameters, "text/plain" when it sent none.
std::string relayed_media_type(const std::optional<std::string>& content_type);

// The largest request body the gateway takes. A body is held in memory until
// its "model" has been found (it may come last), so this bounds what one
// request can make the app hold: above the largest chat a local model's
// context takes (the benchmarks relay 256 MiB of history), and far enough
// below the machine's memory that a web page posting gigabytes cannot take
// the app down with it.
inline constexpr std::uint64_t max_request_body = std::uint64_t{384} << 20;

struct gateway_options {
    std::uint16_t port = 8383;  // 0: the system picks one
    // A request body larger than this is refused (413) without being held:
    // one that announces its length at once, a chunked one when it passes
    // it. A test makes it small.
    std::uint64_t max_body = max_request_body;
    // A restarted program may come up while the old one still holds the
    // port (it may be stopping container servers first): binding is retried
    // this long while the address is in use. The app binds on a thread of its
    // own, so the wait never holds the window.
    std::chrono::milliseconds bind_retry{10000};
    // How long an idle kept-alive client connection is held open.
    std::chrono::seconds keep_alive{5};
    // A request head must arrive whole within this long (counted from the
    // connection's start, or from the first byte of a later request on it);
    // its body gets as long again plus a second for every MiB it carries.
    // A client slower than that is cut off.
    std::chrono::milliseconds request_head_timeout{10000};
    // A client that takes nothing of its answer for this long is dropped (a
    // slow reader that keeps reading never is).
    std::chrono::milliseconds write_stall{10000};
    // The origin of the app's own page ("kva://app"; empty: none). Its event
    // streams go out at most one piece per `window_events_every`: the page
    // paints a streaming answer at most that often anyway, and every piece
    // that reaches it costs the window's processes a wake-up each (the
    // network process, two message queues, the page's thread) on the cores a
    // model may be working on. Other clients get every piece as it comes.
    std::string window_origin;
    std::chrono::milliseconds window_events_every{200};  // the page's STREAM_PAINT_MS
    // One accept on the listening socket; none: the system's (a test injects
    // failures here).
    std::function<accepted(int listen_fd)> accept = nullptr;
};

// A running gateway. Dropping it stops accepting, waits for the requests in
// flight and releases the port.
class gateway {
public:
    static result<std::unique_ptr<gateway>> start(gateway_models models, const gateway_options& options);
    ~gateway();
    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    // The port it listens on (the system's choice when asked for 0).
    std::uint16_t port() const;

    struct impl;

private:
    explicit gateway(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

// Start-up: binds 127.0.0.1:`port` and serves the gateway for the rest of the
// process on threads of its own; the error's text when it cannot bind.
// `window_origin`: the app's page (see `gateway_options`).
status start_gateway(std::shared_ptr<running_model_table> table, std::uint16_t port, std::string window_origin);

}  // namespace kva
