#pragma once
// One llama-server per local model, natively or in a Docker/Podman
// container, on a free loopback port; the table of the servers that run.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command_args.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "platform/process.hpp"

namespace kva {

// What has to be ended to stop a server: the native child process (its own
// process group), or the name of its container.
using ModelProcess = std::variant<child_process, std::string>;

struct RunningModel {
    ModelProcess process;
    std::string backend;  // "native", "docker" or "podman" (also the engine program)
    std::uint16_t port = 0;
    std::uint64_t start_number = 0;  // which start put the entry in
};

struct RunningModelInfo {
    std::string id;
    std::string backend;
    std::uint16_t port = 0;

    bool operator==(const RunningModelInfo&) const = default;
};

// {"id", "port", "backend"} in this order, as `running` answers.
ordered_json running_model_to_json(const RunningModelInfo& info);

// The servers that run, by model id. Its mutex is held only to look up,
// insert, remove or copy entries: never while a process starts or ends.
class running_model_table {
public:
    std::optional<std::uint16_t> port_of(const std::string& id) const;
    // Puts the entry in (replacing any) and answers its start number.
    std::uint64_t insert(const std::string& id, RunningModel entry);
    // Takes the id's entry out; with `start_number`, only the entry that
    // that start put in.
    std::optional<RunningModel> take(const std::string& id,
                                     std::optional<std::uint64_t> start_number = std::nullopt);
    std::vector<RunningModelInfo> list() const;

    // Serialises the starts of one id from the look-up to the insertion, so
    // two starts at once (the UI and the gateway) start one server.
    std::shared_ptr<std::mutex> start_lock(const std::string& id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, RunningModel> entries_;
    std::uint64_t next_start_number_ = 1;
    std::map<std::string, std::weak_ptr<std::mutex>> start_locks_;
};

// How long a start waits for "/health" and how often it asks (tests shorten it).
struct health_wait {
    std::chrono::milliseconds limit{600'000};
    std::chrono::milliseconds interval{500};
};

// The port of the id's server, starting it (and waiting until it answers
// "/health") when the table does not hold it yet.
result<std::uint16_t> start_model_server(running_model_table& table, std::string_view id,
                                         const health_wait& wait = {});

// Takes the id's entry out and ends its server (SIGKILL to its process group
// and a wait, or the engine's "rm -f"). Never fails; an unknown id is no error.
void stop_model_server(running_model_table& table, std::string_view id);

// Every entry's id, backend and port (no defined order).
std::vector<RunningModelInfo> running_models(const running_model_table& table);

// Stops every server in the table: for the window's destruction.
void stop_all_model_servers(running_model_table& table);

// The arguments of a native llama-server after the program itself.
std::vector<std::string> native_server_args(const std::string& model_path, std::uint16_t port,
                                            const Settings& settings, std::string_view id);

// "kva-" and the id with everything but ASCII letters and digits turned into
// "-", of which only the last 48 characters are kept.
std::string container_name_for(std::string_view id);

// The engine's arguments (after the program) for a container run.
std::vector<std::string> container_run_args(std::string_view engine, const std::string& name,
                                            std::uint16_t port, const std::string& models_folder,
                                            const Settings& settings, std::string_view id);

// The usable backends: "native", then "docker" and "podman" as far as their
// "version" runs and exits 0.
std::vector<std::string> runtimes_body();

// A list filled by the first probe that completes and answered ever after.
class runtimes_cache {
public:
    std::optional<std::vector<std::string>> get() const;
    // Stores `list` unless a list is stored already; answers the stored one.
    std::vector<std::string> fill(std::vector<std::string> list);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> list_;
};

// The cached list, probing with `probe` while there is none.
std::vector<std::string> cached_runtimes(runtimes_cache& cache,
                                         std::vector<std::string> (*probe)() = runtimes_body);

// Commands.
result<ordered_json> running_command(const command_args& args, command_env& env);
result<ordered_json> runtimes_command(const command_args& args, command_env& env);
result<ordered_json> start_model_command(const command_args& args, command_env& env);
result<ordered_json> stop_model_command(const command_args& args, command_env& env);

}  // namespace kva
