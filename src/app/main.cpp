// The program's entry: prepares what lives for the whole run, then runs the
// window's event loop on the main thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "bridge/app_context.hpp"
#include "bridge/dispatcher.hpp"
#include "core/events.hpp"
#include "core/http_client.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/updater.hpp"
#include "gateway/gateway.hpp"
#include "models/model_servers.hpp"
#include "platform/process.hpp"
#include "platform/thread_pool.hpp"
#include "shell/webview_shell.hpp"

namespace {

[[noreturn]] void fatal(const std::string& message) {
    kva::end_all_children();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The context is built on a thread with an 8 MiB stack, as the shell's own
// start-up expects of it.
kva::app_context create_context_on_big_stack() {
    std::optional<kva::app_context> context;
    bool failed = false;
    auto ran = kva::run_on_thread_with_stack(8 * 1024 * 1024, [&] {
        try {
            context = kva::create_generated_context(kva::asset_table{});
        } catch (...) {
            failed = true;
        }
    });
    if (!ran) fatal("unable to create thread with 8MiB stack");
    if (failed || !context) {
        std::fprintf(stderr, "the application context failed during its creation\n");
        std::_Exit(101);
    }
    return std::move(*context);
}

// The shell's view of the window that the context describes.
kva::window_spec window_of(const kva::app_context& context) {
    const kva::window_config& w = context.windows.front();
    return {w.title, w.url, static_cast<int>(w.width), static_cast<int>(w.height), static_cast<int>(w.min_width),
            static_cast<int>(w.min_height), w.center, context.icon, context.scheme, context.content_security_policy};
}

std::optional<kva::page_file> find_page_file(const kva::app_context& context, std::string_view path) {
    auto bytes = context.assets.get(path);
    if (!bytes) return std::nullopt;
    return kva::page_file{std::move(*bytes), std::string(kva::content_type_for(path))};
}

// The gateway binds its port on a thread of its own: when the port is still
// held (by the instance this one replaces, which is ending), the bind is
// retried for a while, and the window must not wait for that.
void start_gateway_in_background(std::shared_ptr<kva::running_model_table> models) {
    auto start = [models] {
        kva::Settings settings = kva::load_settings();
        if (auto started = kva::start_gateway(models, settings.gateway_port); !started) {
            std::fprintf(stderr, "gateway failed to start: %s\n", started.error().c_str());
            std::fflush(stderr);
        }
    };
    try {
        std::thread(start).detach();  // ends once the gateway runs or has given up
    } catch (const std::system_error&) {
        start();  // no thread to be had: bind here rather than go without
    }
}

// The end of the run, once the window is gone and its handler has stopped the
// model servers. Detached threads (downloads, tasks queued or running, a
// model start in its health wait, terminal readers, the gateway) may still be
// using `main`'s objects and the process-wide ones; returning from `main`
// would destroy those under them (a download handing its connection back to
// a freed pool, a queued task reading a destroyed App, the exit blocked for
// good on a condition variable a download waits on). So no destructor runs:
// every child still running is killed by its process group, the standard
// streams are flushed and _Exit ends every thread at once.
[[noreturn]] void end_process(int code) {
    kva::end_all_children();
    std::fflush(nullptr);
    std::_Exit(code);
}

bool automation_requested() {
    const char* value = std::getenv("KVA_AUTOMATION");
    return value && std::strcmp(value, "1") == 0;
}

// An automated run may shorten how long a download may receive nothing
// (KVA_AUTOMATION_STALL_SECONDS), so a test of a stalled download need not
// wait a minute. Ordinary runs keep the client's own limit.
void apply_automation_stall_limit() {
    const char* value = std::getenv("KVA_AUTOMATION_STALL_SECONDS");
    if (!value) return;
    if (std::uint64_t seconds = kva::parse_decimal_u64(value))
        kva::http_agent().set_stall_limit(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 3600))));
}

}  // namespace

int main() {
    const bool automation = automation_requested();
    // The web engine opens an inspector port when this is set; only an
    // automation run may have it.
    if (!automation) unsetenv("WEBKIT_INSPECTOR_SERVER");
    if (automation) apply_automation_stall_limit();

    kva::tune_allocator_for_relays();

    // The executable's path is fixed now (an update renames the file later);
    // a copy left by an earlier update goes.
    if (auto ready = kva::remove_leftover_update(); !ready) fatal(ready.error());

    // Events go out through one handle from the start; the window's handle
    // is attached to it once the window exists. It lives as long as the
    // process: threads may emit to the end.
    static kva::handle_relay events;

    // The table of running model servers, shared by the commands, the
    // gateway and the window's destruction.
    auto models = std::make_shared<kva::running_model_table>(&events);
    kva::App app{models};

    // The gateway on the stored port; the app goes on without it.
    start_gateway_in_background(models);

    kva::app_context context = create_context_on_big_stack();

    auto exit_code = kva::run_shell({
        .window = window_of(context),
        .find_page_file = [&context](std::string_view path) { return find_page_file(context, path); },
        .dispatch =
            [&app](std::string_view name, kva::json args, std::shared_ptr<kva::command_reply> reply) {
                kva::answer_call(name, std::move(args), kva::command_env{app, events}, std::move(reply));
            },
        .events_kept_until_listened = {std::string(kva::event_name::update_available)},
        .automation = automation,
        .setup =
            [](kva::app_handle& handle) {
                events.attach(handle);
                try {
                    std::thread(kva::check_for_update, std::ref(events)).detach();  // ends with its one check
                } catch (const std::system_error& e) {
                    fatal(std::string("failed to start the update check: ") + e.what());
                }
            },
        .window_destroyed = [models] { kva::stop_all_model_servers(*models); },
    });
    if (!exit_code) fatal("running the application failed: " + exit_code.error());
    end_process(*exit_code);
}
