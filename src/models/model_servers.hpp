#pragma once
// One llama-server per local model, natively or in a Docker/Podman
// container, on a free loopback port; the table of the servers that run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"
#include "platform/pipe_tail.hpp"
#include "platform/process.hpp"
#include "models/server_records.hpp"

namespace kva {

// What has to be ended to stop a server: the native child process (its own
// process group), or the name of its container.
using ModelProcess = std::variant<child_process, std::string>;

struct RunningModel {
    ModelProcess process;
    std::string backend;  // "native", "docker" or "podman" (also the engine program)
    std::uint16_t port = 0;
    std::uint64_t start_number = 0;  // which start put the entry in
    // A native server's standard error, drained for the server's life; its
    // last lines say why a server that exits did so.
    std::shared_ptr<pipe_tail> err_tail = nullptr;
    // A native server's note in the data folder, for a run that is killed
    // before it can end the server (dropped once the server is ended).
    std::unique_ptr<server_record> record = nullptr;
    // A container's engine "wait" on it: it ends when the container does, so
    // an exited container is noticed as a native server's exit is.
    std::shared_ptr<child_process> exit_watch = nullptr;
};

struct RunningModelInfo {
    std::string id;
    std::string backend;
    std::uint16_t port = 0;

    bool operator==(const RunningModelInfo&) const = default;
};

// {"id", "port", "backend"} in this order, as `running` answers.
ordered_json running_model_to_json(const RunningModelInfo& info);

// The outcome of one start of an id, which every caller that asks for the id
// while it loads waits for.
struct model_start {
    std::promise<result<std::uint16_t>> promise;  // set once, by the start
    std::shared_future<result<std::uint16_t>> outcome = promise.get_future().share();
    std::atomic<std::size_t> waiting{0};  // callers blocked on `outcome`
};

// The servers, by model id, each loading (from the moment a start claims the
// id until its server answers "/health") or ready. Its mutex is held only to
// look up, change or copy entries: never while a process starts or ends.
class running_model_table {
public:
    // `events` (none: nobody is told) hears how a start that installs the
    // runtime goes; it must outlive the table.
    explicit running_model_table(app_handle* events = nullptr) : events_(events) {}
    app_handle* events() const { return events_; }

    // The port of the id's server, loading or ready.
    std::optional<std::uint16_t> port_of(const std::string& id) const;
    // Puts a ready entry in (replacing any) and answers its start number.
    std::uint64_t insert(const std::string& id, RunningModel entry);
    // Takes the id's entry out (ending its loading state too); with
    // `start_number`, only the entry that that start put in.
    std::optional<RunningModel> take(const std::string& id, std::optional<std::uint64_t> start_number = std::nullopt);
    // Every entry with a server, loading or ready.
    std::vector<RunningModelInfo> list() const;
    // Takes out every ready native entry (only the id's, with `id`) whose
    // process has exited; the caller ends them, outside the lock.
    std::vector<RunningModel> take_exited(const std::optional<std::string>& id = std::nullopt);
    // Takes every entry out, loading ones included.
    std::vector<RunningModel> take_all();

    // The state a caller finds for an id: its ready port; or a start to wait
    // for; or a fresh start that this caller must run (`starter`), under
    // `start_number`, and settle with the calls below.
    struct claim {
        std::optional<std::uint16_t> ready;
        std::shared_ptr<model_start> start;
        bool starter = false;
        std::uint64_t start_number = 0;
    };
    claim claim_start(const std::string& id);
    // Puts the started server of start `number` in, still loading; false
    // (leaving `entry` with the caller) when the id is no longer that start's.
    bool attach(const std::string& id, std::uint64_t number, RunningModel& entry);
    // Makes start `number`'s entry ready; false when it is no longer there.
    bool mark_ready(const std::string& id, std::uint64_t number);
    // Whether the server that start `number` put in has exited; nullopt
    // when the entry is no longer there (stopped).
    std::optional<bool> has_exited(const std::string& id, std::uint64_t number);
    // How many callers wait for the id's start to end.
    std::size_t waiting_callers(const std::string& id) const;

private:
    struct slot {
        std::uint64_t start_number = 0;
        std::shared_ptr<model_start> loading;  // null once ready
        std::optional<RunningModel> server;    // from the process start on
    };

    app_handle* events_;
    mutable std::mutex mutex_;
    std::map<std::string, slot> slots_;
    std::uint64_t next_start_number_ = 1;
};

// How long a start waits for "/health" and how often it asks: every
// `first_interval` while the start is young, then less often, up to
// `interval` (tests shorten them).
struct health_wait {
    std::chrono::milliseconds limit{600'000};
    std::chrono::milliseconds interval{500};
    std::chrono::milliseconds first_interval{10};
};

// The port of the id's ready server. When the id is not in the table (or its
// server has exited) it starts the server and waits until it answers
// "/health"; when another caller's start of the id is loading, it waits for
// that start and answers its outcome.
result<std::uint16_t> start_model_server(running_model_table& table, std::string_view id, const health_wait& wait = {});

// Takes the id's entry out and ends its server (SIGKILL to its process group
// and a wait, or the engine's "rm -f"). Never fails; an unknown id is no error.
void stop_model_server(running_model_table& table, std::string_view id);

// Removes and reaps the ready servers (only the id's, with `id`) whose
// process has exited.
void forget_exited_servers(running_model_table& table, const std::optional<std::string>& id = std::nullopt);

// Every entry's id, backend and port (no defined order), after dropping the
// servers that have exited.
std::vector<RunningModelInfo> running_models(running_model_table& table);

// Stops every server in the table, loading ones too: for the window's destruction.
void stop_all_model_servers(running_model_table& table);

// The arguments of a native llama-server after the program itself.
std::vector<std::string> native_server_args(const std::string& model_path, std::uint16_t port, const Settings& settings,
                                            std::string_view id);

// "kva-" and the id with everything but ASCII letters and digits turned into
// "-", of which only the last 48 characters are kept.
std::string container_name_for(std::string_view id);

// The engine's arguments (after the program) for a container run.
std::vector<std::string> container_run_args(std::string_view engine, const std::string& name, std::uint16_t port,
                                            const std::string& models_folder, const Settings& settings, std::string_view id);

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
std::vector<std::string> cached_runtimes(runtimes_cache& cache, std::vector<std::string> (*probe)() = runtimes_body);

}  // namespace kva
