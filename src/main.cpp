// The program's entry: prepares what lives for the whole run, then runs the
// window's event loop on the main thread.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_info.hpp"
#include "app/app_state.hpp"
#include "app/instance_claim.hpp"
#include "bridge/app_context.hpp"
#include "bridge/dispatcher.hpp"
#include "core/events.hpp"
#include "core/http_client.hpp"
#include "core/projects.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "update/updater.hpp"
#include "gateway/gateway.hpp"
#include "models/model_servers.hpp"
#include "models/server_records.hpp"
#include "platform/allocator.hpp"
#include "platform/end_signals.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/thread_pool.hpp"
#include "shell/font_stacks.hpp"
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
    if (failed || !context) fatal("the application context failed during its creation");
    return std::move(*context);
}

// The page's font stacks cut to the families this system draws with, from
// every style sheet among its files (see shell/font_stacks.hpp).
std::string font_sheet_of(const kva::asset_table& assets) {
    std::string sheet;
    for (const kva::asset_entry& file : assets.iter())
        if (std::string_view(file.path).ends_with(".css"))
            if (auto css = assets.get(file.path)) sheet += kva::resolved_font_sheet(*css);
    return sheet;
}

// The font sheet is worked out beside the rest of the start-up: the font
// matcher's first call reads the system's whole font configuration.
// Without a thread to spare it is worked out when the window asks for it.
std::future<std::string> font_sheet_in_background() {
    auto work = [] { return font_sheet_of(kva::asset_table{}); };
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, work);
    }
}

// The shell's view of the window that the context describes.
kva::window_spec window_of(const kva::app_context& context, std::future<std::string> font_sheet) {
    const kva::window_config& w = context.windows.front();
    return {w.title,
            w.url,
            static_cast<int>(w.width),
            static_cast<int>(w.height),
            static_cast<int>(w.min_width),
            static_cast<int>(w.min_height),
            w.center,
            context.icon,
            context.scheme,
            context.content_security_policy,
            [sheet = font_sheet.share()] { return sheet.get(); }};
}

std::optional<kva::page_file> find_page_file(const kva::app_context& context, std::string_view path) {
    auto bytes = context.assets.get(path);
    if (!bytes) return std::nullopt;
    return kva::page_file{std::move(*bytes), std::string(kva::content_type_for(path))};
}

// The gateway binds its port on a thread of its own: when the port is still
// held (by the instance this one replaces, which is ending, or by some other
// program), the bind is retried for as long as the run lasts, and the window
// must not wait for that. Until it binds, the page is told the gateway does
// not run, so it sends nothing to whatever holds the port.
void start_gateway_in_background(const kva::App& app, kva::app_handle& events, kva::instance_claim& claim,
                                 std::string window_origin) {
    auto start = [app, &events, &claim, window_origin = std::move(window_origin)] {
        std::uint16_t port = kva::load_settings().gateway_port;
        std::string reported;
        for (;;) {
            bool other_instance = false;
            // An instance that started while another ran takes the claim
            // once that one has ended (a restart's new run).
            claim.take();
            // The start waits a while for a port in use: the page hears at
            // once that it is taken (and by whom, when it is another
            // instance's gateway), and again when the wait ends.
            if (int error = kva::loopback_bind_error(port)) {
                other_instance = error == EADDRINUSE && kva::instance_claim::port_held_by_other_instance(port);
                app.gateway->failed(kva::os_error_text(error), other_instance);
                events.emit(kva::event_name::gateway_status, kva::gateway_info(app));
            }
            auto started = kva::start_gateway(app.models, port, window_origin);
            if (started) {
                app.gateway->bound(port);
                claim.take(port);
            } else {
                app.gateway->failed(started.error(), other_instance);
            }
            events.emit(kva::event_name::gateway_status, kva::gateway_info(app));
            if (started) return;
            if (started.error() != reported) {
                reported = started.error();
                std::fprintf(stderr, "gateway failed to start: %s\n", reported.c_str());
                std::fflush(stderr);
            }
            // Each start waits a while for a port in use; other failures are
            // not worth trying again at once.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    };
    try {
        std::thread(start).detach();  // ends once the gateway runs
    } catch (const std::system_error&) {
        std::fprintf(stderr, "gateway failed to start: no thread for it\n");
    }
}

// Orphans that came back to this program and have ended are reaped every
// few seconds, so a run that starts many detached commands gathers no
// zombies. The thread lasts as long as the run.
void reap_orphans_in_background() {
    try {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(5));
                kva::reap_adopted_orphans();
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread ended orphans stay zombies until the run ends.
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
        kva::http_agent().set_stall_limit(
            std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 3600))));
}

// SIGINT, SIGTERM and SIGHUP end the run as closing the window does (the
// model servers stopped, every child ended), with the exit code a shell
// reports for a program ended by that signal: 128 + its number. When there
// is no window yet, or its loop does not get to the close in time (a command
// holding the main thread), or a second signal comes, the servers and
// children are ended from here.
void end_on_signal(int signal, kva::handle_relay& events, kva::running_model_table* models) {
    static std::atomic<bool> ending{false};
    const int code = 128 + signal;
    auto end_here = [models, code] {
        if (models) kva::stop_all_model_servers(*models);
        end_process(code);
    };
    if (ending.exchange(true) || !events.attached()) end_here();
    events.request_exit(code);
    try {
        std::thread([end_here] {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            end_here();
        }).detach();  // the process ends before it wakes, unless the window is stuck
    } catch (const std::system_error&) {
        end_here();
    }
}

}  // namespace

int main() {
    // Events go out through one handle from the start; the window's handle
    // is attached to it once the window exists. It lives as long as the
    // process: threads may emit to the end.
    static kva::handle_relay events;
    // The table of running model servers, once there is one (it lives as
    // long as the process).
    static std::atomic<kva::running_model_table*> running_table{nullptr};

    // Before anything is started that a signal would leave behind.
    auto watched = kva::watch_end_signals([](int signal) { end_on_signal(signal, events, running_table.load()); });
    if (!watched) fatal(watched.error());
    // And before the first child: what a child detaches from its own group
    // (`setsid server &`) comes back to this program to be ended with it.
    if (auto adopting = kva::become_subreaper(); !adopting)
        std::fprintf(stderr, "detached descendants will outlive the app: %s\n", adopting.error().c_str());
    else reap_orphans_in_background();

    const bool automation = automation_requested();
    // The web engine opens an inspector port when this is set; only an
    // automation run may have it.
    if (!automation) unsetenv("WEBKIT_INSPECTOR_SERVER");
    if (automation) apply_automation_stall_limit();

    // Before any thread: relayed streams allocate on many threads, and
    // capped malloc arenas keep the memory flat instead of growing a few MiB
    // per GiB relayed.
    kva::cap_allocator_arenas(2);
    std::future<std::string> font_sheet = font_sheet_in_background();

    // The executable's path is fixed now (an update renames the file later);
    // a copy left by an earlier update goes.
    if (auto ready = kva::remove_leftover_update(); !ready) fatal(ready.error());

    // Model servers that a run of this data folder killed outright left behind.
    kva::stop_servers_left_behind();

    // The table of running model servers, shared by the commands, the
    // gateway and the window's destruction.
    auto models = std::make_shared<kva::running_model_table>(&events);
    kva::App app{models};
    running_table.store(models.get());

    // The data folder's stored files that cannot be read go to their ".bad"
    // copies now, before the page reads them, so the next change cannot
    // replace one unseen; the page shows the notices (data_notices).
    kva::set_aside_unreadable_settings();
    kva::set_aside_unreadable_projects();

    // The gateway on the stored port; the app goes on without it.
    static kva::instance_claim claim;  // held until the process ends
    start_gateway_in_background(app, events, claim, kva::page_origin(std::string(kva::page_scheme)));

    kva::app_context context = create_context_on_big_stack();

    auto exit_code = kva::run_shell({
        .window = window_of(context, std::move(font_sheet)),
        .find_page_file = [&context](std::string_view path) { return find_page_file(context, path); },
        .dispatch =
            [&app](std::string_view name, kva::json args, std::shared_ptr<kva::command_reply> reply) {
                kva::answer_call(name, std::move(args), kva::command_env{app, events}, std::move(reply));
            },
        .events_kept_until_listened = {std::string(kva::event_name::update_available),
                                       std::string(kva::event_name::gateway_status)},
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
