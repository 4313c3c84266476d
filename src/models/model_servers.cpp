#include "models/model_servers.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "models/model_library.hpp"
#include "models/runtime_installer.hpp"
#include "platform/sockets.hpp"
#include "platform/os_error.hpp"

namespace kva {
namespace fs = std::filesystem;

ordered_json running_model_to_json(const RunningModelInfo& info) {
    ordered_json out = ordered_json::object();
    out["id"] = info.id;
    out["port"] = info.port;
    out["backend"] = info.backend;
    return out;
}

// ---- the table ----

std::optional<std::uint16_t> running_model_table::port_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.server) return std::nullopt;
    return it->second.server->port;
}

std::uint64_t running_model_table::insert(const std::string& id, RunningModel entry) {
    slot replaced;
    std::uint64_t number;
    {
        std::lock_guard lock(mutex_);
        number = entry.start_number = next_start_number_++;
        slot& place = slots_[id];
        replaced = std::move(place);
        place = slot{number, nullptr, std::move(entry)};
    }
    // A replaced native child is killed here by its destructor, outside the lock.
    return number;
}

std::optional<RunningModel> running_model_table::take(const std::string& id, std::optional<std::uint64_t> start_number) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    if (start_number && it->second.start_number != *start_number) return std::nullopt;
    std::optional<RunningModel> entry = std::move(it->second.server);
    slots_.erase(it);
    return entry;
}

std::vector<RunningModelInfo> running_model_table::list() const {
    std::lock_guard lock(mutex_);
    std::vector<RunningModelInfo> out;
    out.reserve(slots_.size());
    for (const auto& [id, place] : slots_)
        if (place.server) out.push_back({id, place.server->backend, place.server->port});
    return out;
}

namespace {

// Whether a server has ended: a native server's process, or a container's
// engine "wait" (a container started without one is not watched).
bool server_exited(RunningModel& server) {
    auto* child = std::get_if<child_process>(&server.process);
    if (!child) child = server.exit_watch.get();
    if (!child) return false;
    auto exited = child->has_exited();
    return exited && *exited;
}

}  // namespace

std::vector<RunningModel> running_model_table::take_exited(const std::optional<std::string>& id) {
    std::vector<RunningModel> out;
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        slot& place = it->second;
        // A loading entry's exit is its start's to report.
        bool dead = (!id || it->first == *id) && !place.loading && place.server && server_exited(*place.server);
        if (!dead) {
            ++it;
            continue;
        }
        out.push_back(std::move(*place.server));
        it = slots_.erase(it);
    }
    return out;
}

std::vector<RunningModel> running_model_table::take_all() {
    std::vector<RunningModel> out;
    std::lock_guard lock(mutex_);
    for (auto& [id, place] : slots_)
        if (place.server) out.push_back(std::move(*place.server));
    slots_.clear();
    return out;
}

running_model_table::claim running_model_table::claim_start(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = slots_.try_emplace(id);
    slot& place = it->second;
    if (!fresh && !place.loading) return claim{place.server->port, nullptr, false, place.start_number};
    if (!fresh) return claim{std::nullopt, place.loading, false, place.start_number};
    place.start_number = next_start_number_++;
    place.loading = std::make_shared<model_start>();
    return claim{std::nullopt, place.loading, true, place.start_number};
}

bool running_model_table::attach(const std::string& id, std::uint64_t number, RunningModel& entry) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.start_number != number) return false;
    entry.start_number = number;
    it->second.server = std::move(entry);
    return true;
}

bool running_model_table::mark_ready(const std::string& id, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.start_number != number) return false;
    it->second.loading = nullptr;
    return true;
}

std::optional<bool> running_model_table::has_exited(const std::string& id, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.start_number != number || !it->second.server) return std::nullopt;
    return server_exited(*it->second.server);
}

std::size_t running_model_table::waiting_callers(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.loading) return 0;
    return it->second.loading->waiting.load();
}

// ---- argument lists ----
// clang-format off

std::vector<std::string> native_server_args(const std::string& model_path, std::uint16_t port,
                                            const Settings& settings, std::string_view id) {
    std::int32_t layers = settings.gpu ? settings.gpu_layers : 0;
    return {"-m",  model_path, "--host", "127.0.0.1", "--port", std::to_string(port),
            "-c",  std::to_string(settings.ctx_size), "-ngl", std::to_string(layers),
            "--alias", std::string(id)};
}

std::string container_name_for(std::string_view id) {
    std::string rewritten;
    for (size_t i = 0; i < id.size();) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x80) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            rewritten += keep ? static_cast<char>(c) : '-';
            ++i;
            continue;
        }
        // One "-" per non-ASCII character: skip its continuation bytes.
        size_t length = utf8_sequence_size(c);
        size_t step = 1;
        while (step < length && i + step < id.size() && is_utf8_continuation(id[i + step])) ++step;
        rewritten += '-';
        i += step;
    }
    constexpr size_t keep_last = 48;
    if (rewritten.size() > keep_last) rewritten.erase(0, rewritten.size() - keep_last);
    return "kva-" + rewritten;
}

std::vector<std::string> container_run_args(std::string_view engine, const std::string& name,
                                            std::uint16_t port, const std::string& models_folder,
                                            const Settings& settings, std::string_view id) {
    std::int32_t layers = settings.gpu ? settings.gpu_layers : 0;
    std::vector<std::string> args = {
        "run", "-d", "--rm", "--name", name,
        "-p", "127.0.0.1:" + std::to_string(port) + ":8080",
        "-v", models_folder + ":/models:ro",
        "--security-opt", "no-new-privileges",
    };
    if (settings.gpu) {
        if (engine == "docker") args.insert(args.end(), {"--gpus", "all"});
        else args.insert(args.end(), {"--device", "nvidia.com/gpu=all"});
    }
    args.insert(args.end(), {
        settings.image, "-m", "/models/" + std::string(id), "--host", "0.0.0.0", "--port", "8080",
        "-c", std::to_string(settings.ctx_size), "-ngl", std::to_string(layers), "--alias", std::string(id),
    });
    return args;
}
// clang-format on

namespace {

bool is_container_engine(const std::string& backend) { return backend == "docker" || backend == "podman"; }

// A container engine that could not be started: when it is not installed,
// say so and what to do before the system's text.
std::string engine_start_failure_text(const std::string& engine, const std::string& error) {
    if (error != os_error_text(ENOENT)) return error;
    return engine + " was not found: install it or choose Native in Settings (" + error + ")";
}

// The most kept of a native server's standard error, and the lines of it
// that a failed start quotes.
constexpr std::size_t err_tail_bytes = 16 * 1024;
constexpr std::size_t quoted_err_lines = 10;

result<RunningModel> start_native(const fs::path& model_path, std::uint16_t port, const Settings& settings, std::string_view id,
                                  app_handle* events) {
    std::string program = KVA_TRY(ensure_llama_server(settings.llama_server, events));
    child_launch launch;
    launch.argv.push_back(program);
    for (std::string& arg : native_server_args(model_path.string(), port, settings, id)) launch.argv.push_back(std::move(arg));
    launch.in = launch.out = stdio::null;
    launch.err = stdio::pipe;
    child_process child = KVA_TRY(child_process::spawn(launch));
    std::unique_ptr<server_record> record = server_record::note(child.pid());
    std::shared_ptr<pipe_tail> tail = KVA_TRY(pipe_tail::start(child.take_stderr(), err_tail_bytes));
    return RunningModel{std::move(child), "native", port, 0, std::move(tail), std::move(record)};
}

result<RunningModel> start_container(const std::string& engine, std::uint16_t port, const Settings& settings,
                                     std::string_view id) {
    std::string name = container_name_for(id);
    // A container of the same name left by an earlier run would block this one.
    run_quietly({engine, "rm", "-f", name});

    child_launch launch;
    launch.argv.push_back(engine);
    for (std::string& arg : container_run_args(engine, name, port, models_dir().string(), settings, id))
        launch.argv.push_back(std::move(arg));
    // The engine's error output is kept whole for the message; its standard
    // output (the container id) only needs reading to the end.
    auto ran = run_to_end(std::move(launch), 64 * 1024);
    if (!ran) return fail(engine_start_failure_text(engine, ran.error()));
    finished_process run = std::move(*ran);
    if (run.code != 0) return fail(std::string(trim_ascii(utf8_lossy(run.output.err))));
    RunningModel entry{name, engine, port, 0};
    // The engine's own wait ends when the container exits (its "--rm" then
    // removes it), so no engine call is made per look at the table.
    child_launch watch;
    watch.argv = {engine, "wait", name};
    watch.in = watch.out = watch.err = stdio::null;
    if (auto watcher = child_process::spawn(watch)) entry.exit_watch = std::make_shared<child_process>(std::move(*watcher));
    return entry;
}

bool answers_health(std::uint16_t port) {
    http_request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.timeout = std::chrono::seconds(2);
    return http_agent().send(request).has_value();
}

// Ends the server; a native one's exit code once it has been reaped.
std::optional<int> end_server(RunningModel entry) {
    if (auto* child = std::get_if<child_process>(&entry.process)) {
        (void)child->kill_group();  // an exited process counts as ended (its group may linger)
        auto code = child->wait();
        return code ? std::optional<int>(*code) : std::nullopt;
    }
    run_quietly({entry.backend, "rm", "-f", std::get<std::string>(entry.process)});
    return std::nullopt;
}

void end_servers(std::vector<RunningModel> entries) {
    for (RunningModel& entry : entries) (void)end_server(std::move(entry));
}

// The settings read, the model file found and the server started: the steps
// before the entry goes into the table.
result<RunningModel> launch_server(const std::string& id, app_handle* events) {
    Settings settings = load_settings();
    fs::path model_path = KVA_TRY(model_path_for_id(id));
    std::error_code ec;
    if (!fs::exists(model_path, ec)) return fail("model not downloaded: " + id);  // a dangling link too

    std::uint16_t port = free_loopback_port().value_or(18000);
    if (is_container_engine(settings.backend)) return start_container(settings.backend, port, settings, id);
    return start_native(model_path, port, settings, id, events);
}

// The last `count` non-empty lines of `text` (a trailing "\r" dropped from
// each), joined by "\n".
std::string last_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < count) {
        std::size_t cut = text.rfind('\n');
        std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!out.empty()) out += '\n';
        out += *it;
    }
    return out;
}

// "model server exited with code N before it became healthy", and the last
// lines of what it wrote to its standard error.
std::string exit_text(std::optional<int> code, const std::shared_ptr<pipe_tail>& tail) {
    std::string text = "model server exited";
    if (code) text += " with code " + std::to_string(*code);
    text += " before it became healthy";
    std::string said = tail ? last_lines(utf8_lossy(tail->text()), quoted_err_lines) : std::string();
    if (!said.empty()) text += ":\n" + said;
    return text;
}

const char* const stopped_text = "model server was stopped before it became healthy";

// A young start is probed every `first_interval`; the pause then grows by
// a hundredth of the time waited, up to `interval`: a model that loads in a
// second or two is answered within a few tens of milliseconds, and one that
// loads for minutes is not asked a hundred times a second.
std::chrono::milliseconds probe_pause(std::chrono::steady_clock::duration waited, const health_wait& wait) {
    auto grown = wait.first_interval + std::chrono::duration_cast<std::chrono::milliseconds>(waited / 100);
    return std::min(grown, wait.interval);
}

enum class health_end { healthy, stopped, exited, timed_out };

// Probes the server that start `number` put in until it answers, exits, is
// stopped or runs out of time. A pause ends early when the server's error
// pipe closes (it has exited, or was stopped).
health_end wait_for_health(running_model_table& table, const std::string& id, std::uint64_t number, std::uint16_t port,
                           const pipe_tail* err_tail, const health_wait& wait) {
    auto begin = std::chrono::steady_clock::now();
    auto deadline = begin + wait.limit;
    bool pipe_open = err_tail != nullptr;
    for (;;) {
        auto exited = table.has_exited(id, number);
        if (!exited) return health_end::stopped;
        if (*exited) return health_end::exited;
        if (answers_health(port)) return health_end::healthy;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return health_end::timed_out;
        auto pause = std::min<std::chrono::steady_clock::duration>(probe_pause(now - begin, wait), deadline - now);
        auto pause_ms = std::chrono::ceil<std::chrono::milliseconds>(pause);
        if (pipe_open) pipe_open = !err_tail->wait_end_for(pause_ms);
        else std::this_thread::sleep_for(pause_ms);
    }
}

// One start, from the launch to a ready entry; the table's loading state for
// start `number` is settled on every path.
result<std::uint16_t> run_start(running_model_table& table, const std::string& id, std::uint64_t number,
                                const health_wait& wait) {
    auto launched = launch_server(id, table.events());
    if (!launched) {
        (void)table.take(id, number);
        return fail(launched.error());
    }
    // What the wait needs of the entry once the table holds it.
    std::uint16_t port = launched->port;
    std::shared_ptr<pipe_tail> err_tail = launched->err_tail;
    if (!table.attach(id, number, *launched)) {
        (void)end_server(std::move(*launched));
        return fail(stopped_text);
    }
    switch (wait_for_health(table, id, number, port, err_tail.get(), wait)) {
        case health_end::healthy:
            if (table.mark_ready(id, number)) return port;
            return fail(stopped_text);
        case health_end::stopped: return fail(stopped_text);
        case health_end::exited: {
            std::optional<int> code;
            if (auto entry = table.take(id, number)) code = end_server(std::move(*entry));
            return fail(exit_text(code, err_tail));
        }
        case health_end::timed_out: break;
    }
    // Only the entry this start put in: a later start's server stays.
    if (auto entry = table.take(id, number)) (void)end_server(std::move(*entry));
    return fail("model server did not become healthy");
}

// Waits for another caller's start of the id, counted while it waits.
result<std::uint16_t> await_start(model_start& start) {
    ++start.waiting;
    result<std::uint16_t> outcome = start.outcome.get();
    --start.waiting;
    return outcome;
}

}  // namespace

result<std::uint16_t> start_model_server(running_model_table& table, std::string_view id_view, const health_wait& wait) {
    std::string id(id_view);
    forget_exited_servers(table, id);  // a server that has died is started afresh
    auto claim = table.claim_start(id);
    if (claim.ready) return *claim.ready;
    if (!claim.starter) return await_start(*claim.start);

    result<std::uint16_t> outcome = fail("model server start failed");
    try {
        outcome = run_start(table, id, claim.start_number, wait);
    } catch (const std::exception& e) {
        // Never leave the id loading with nobody to settle it.
        if (auto entry = table.take(id, claim.start_number)) (void)end_server(std::move(*entry));
        outcome = fail(e.what());
    }
    claim.start->promise.set_value(outcome);
    return outcome;
}

void stop_model_server(running_model_table& table, std::string_view id) {
    if (auto entry = table.take(std::string(id))) (void)end_server(std::move(*entry));
}

void forget_exited_servers(running_model_table& table, const std::optional<std::string>& id) {
    end_servers(table.take_exited(id));
}

// Stops the servers whose model file is gone (deleted while they ran): the
// gateway neither lists nor reaches such a model, so it is not running either.
void stop_servers_without_model(running_model_table& table) {
    for (const RunningModelInfo& info : table.list()) {
        auto path = model_path_for_id(info.id);
        std::error_code ec;
        if (path && !fs::exists(*path, ec) && !ec) stop_model_server(table, info.id);
    }
}

std::vector<RunningModelInfo> running_models(running_model_table& table) {
    forget_exited_servers(table);
    stop_servers_without_model(table);
    return table.list();
}

void stop_all_model_servers(running_model_table& table) { end_servers(table.take_all()); }

// ---- backends ----

std::vector<std::string> runtimes_body() {
    std::vector<std::string> out = {"native"};
    for (const char* engine : {"docker", "podman"})
        if (run_quietly({engine, "version"}) == 0) out.push_back(engine);
    return out;
}

std::optional<std::vector<std::string>> runtimes_cache::get() const {
    std::lock_guard lock(mutex_);
    return list_;
}

std::vector<std::string> runtimes_cache::fill(std::vector<std::string> list) {
    std::lock_guard lock(mutex_);
    if (!list_) list_ = std::move(list);
    return *list_;
}

std::vector<std::string> cached_runtimes(runtimes_cache& cache, std::vector<std::string> (*probe)()) {
    if (auto cached = cache.get()) return *cached;
    return cache.fill(probe());
}

// ---- commands ----

}  // namespace kva
