#include "models/model_servers.hpp"

#include <system_error>
#include <thread>

#include "core/http_client.hpp"
#include "models/model_library.hpp"
#include "models/runtime_installer.hpp"
#include "platform/loopback_port.hpp"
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
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.port;
}

std::uint64_t running_model_table::insert(const std::string& id, RunningModel entry) {
    std::optional<RunningModel> replaced;
    std::uint64_t number;
    {
        std::lock_guard lock(mutex_);
        number = entry.start_number = next_start_number_++;
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            replaced = std::move(it->second);
            it->second = std::move(entry);
        } else {
            entries_.emplace(id, std::move(entry));
        }
    }
    // Starts of one id are serialised, so nothing is replaced in practice; a
    // replaced native child would be killed here by its destructor, outside the lock.
    return number;
}

std::optional<RunningModel> running_model_table::take(const std::string& id,
                                                      std::optional<std::uint64_t> start_number) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    if (start_number && it->second.start_number != *start_number) return std::nullopt;
    RunningModel entry = std::move(it->second);
    entries_.erase(it);
    return entry;
}

std::vector<RunningModelInfo> running_model_table::list() const {
    std::lock_guard lock(mutex_);
    std::vector<RunningModelInfo> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back({id, entry.backend, entry.port});
    return out;
}

std::shared_ptr<std::mutex> running_model_table::start_lock(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Locks nobody holds any more are dropped as the map is passed through.
    for (auto it = start_locks_.begin(); it != start_locks_.end();)
        it = it->second.expired() ? start_locks_.erase(it) : std::next(it);
    auto& slot = start_locks_[id];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    return held;
}

// ---- argument lists ----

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
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        size_t step = 1;
        while (step < length && i + step < id.size() &&
               (static_cast<unsigned char>(id[i + step]) & 0xC0) == 0x80)
            ++step;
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

namespace {

std::string trim_white(std::string text) {
    const char* white = " \t\n\r\f\v";
    size_t first = text.find_first_not_of(white);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(white);
    return text.substr(first, last - first + 1);
}


bool is_container_engine(const std::string& backend) { return backend == "docker" || backend == "podman"; }

result<RunningModel> start_native(const fs::path& model_path, std::uint16_t port, const Settings& settings,
                                  std::string_view id) {
    std::string program = KVA_TRY(ensure_llama_server(settings.llama_server));
    process_spec launch;
    launch.argv.push_back(program);
    for (std::string& arg : native_server_args(model_path.string(), port, settings, id))
        launch.argv.push_back(std::move(arg));
    launch.in = launch.out = launch.err = stdio::null;
    child_process child = KVA_TRY(child_process::spawn(launch));
    return RunningModel{std::move(child), "native", port, 0};
}

result<RunningModel> start_container(const std::string& engine, std::uint16_t port, const Settings& settings,
                                     std::string_view id) {
    std::string name = container_name_for(id);
    // A container of the same name left by an earlier run would block this one.
    run_quietly({engine, "rm", "-f", name});

    process_spec launch;
    launch.argv.push_back(engine);
    for (std::string& arg : container_run_args(engine, name, port, models_dir().string(), settings, id))
        launch.argv.push_back(std::move(arg));
    // The engine's error output is kept whole for the message; its standard
    // output (the container id) only needs reading to the end.
    finished_process run = KVA_TRY(run_to_end(std::move(launch), 64 * 1024));
    if (run.code != 0) return fail(trim_white(utf8_lossy(run.output.err)));
    return RunningModel{std::move(name), engine, port, 0};
}

bool answers_health(std::uint16_t port) {
    http_request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.timeout = std::chrono::seconds(2);
    return http_agent().send(request).has_value();
}

void end_server(RunningModel entry) {
    if (auto* child = std::get_if<child_process>(&entry.process)) {
        (void)child->kill_group();  // an exited process counts as ended
        (void)child->wait();
        return;
    }
    run_quietly({entry.backend, "rm", "-f", std::get<std::string>(entry.process)});
}

// Steps up to the entry's insertion, under the id's start lock.
result<std::pair<std::uint16_t, std::optional<std::uint64_t>>> start_entry(running_model_table& table,
                                                                           const std::string& id) {
    auto gate = table.start_lock(id);
    std::lock_guard serialised(*gate);
    if (auto port = table.port_of(id)) return std::pair{*port, std::optional<std::uint64_t>()};

    Settings settings = load_settings();
    fs::path model_path = KVA_TRY(model_path_for_id(id));
    std::error_code ec;
    if (!fs::exists(model_path, ec)) return fail("model not downloaded: " + id);  // a dangling link too

    std::uint16_t port = free_loopback_port().value_or(18000);
    RunningModel entry = is_container_engine(settings.backend)
                             ? KVA_TRY(start_container(settings.backend, port, settings, id))
                             : KVA_TRY(start_native(model_path, port, settings, id));
    std::uint64_t number = table.insert(id, std::move(entry));
    return std::pair{port, std::optional<std::uint64_t>(number)};
}

}  // namespace

result<std::uint16_t> start_model_server(running_model_table& table, std::string_view id_view,
                                         const health_wait& wait) {
    std::string id(id_view);
    if (auto port = table.port_of(id)) return *port;

    auto [port, number] = KVA_TRY(start_entry(table, id));
    if (!number) return port;  // another start put it in meanwhile

    auto deadline = std::chrono::steady_clock::now() + wait.limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Only the entry this start put in: a later start's server stays.
            if (auto entry = table.take(id, number)) end_server(std::move(*entry));
            return fail("model server did not become healthy");
        }
        if (answers_health(port)) return port;
        std::this_thread::sleep_for(wait.interval);
    }
}

void stop_model_server(running_model_table& table, std::string_view id) {
    if (auto entry = table.take(std::string(id))) end_server(std::move(*entry));
}

std::vector<RunningModelInfo> running_models(const running_model_table& table) { return table.list(); }

void stop_all_model_servers(running_model_table& table) {
    for (const RunningModelInfo& info : running_models(table)) stop_model_server(table, info.id);
}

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

result<ordered_json> running_command(const command_args&, command_env& env) {
    ordered_json out = ordered_json::array();
    for (const RunningModelInfo& info : running_models(*env.app.models)) out.push_back(running_model_to_json(info));
    return out;
}

result<ordered_json> runtimes_command(const command_args&, command_env&) {
    static runtimes_cache cache;  // for the life of the process
    return ordered_json(cached_runtimes(cache));
}

result<ordered_json> start_model_command(const command_args& args, command_env& env) {
    std::string id = KVA_TRY(args.text("id"));
    return KVA_TRY(start_model_server(*env.app.models, id));
}

result<ordered_json> stop_model_command(const command_args& args, command_env& env) {
    std::string id = KVA_TRY(args.text("id"));
    stop_model_server(*env.app.models, id);
    return nullptr;
}

}  // namespace kva
