#include "workspace/terminals.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/events.hpp"
#include "core/json.hpp"
#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/tool_text.hpp"

namespace kva {
namespace {

constexpr size_t read_buffer_size = 8192;
// A "line" that reaches this size without a line feed is sent as it stands,
// so a command that never ends a line cannot fill memory.
constexpr size_t max_line_bytes = 1 << 20;

// The write end of a command's standard input. Writes never block the
// caller: what a full pipe does not take is queued and written by a helper
// thread, in order. Closing while the helper waits hands the descriptor to
// the helper, which closes it within one poll interval.
class stdin_feed : public std::enable_shared_from_this<stdin_feed> {
public:
    explicit stdin_feed(unique_fd fd) : fd_(std::move(fd)) {}

    status write(std::string_view text) {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("stdin closed");
        if (text.empty()) return {};
        if (writer_running_) {
            pending_.append(text);
            return {};
        }
        size_t written = KVA_TRY(write_to_pipe(fd_.get(), text));
        if (written == text.size()) return {};
        pending_.assign(text.substr(written));
        try {
            std::thread([self = shared_from_this()] { self->drain(); }).detach();
        } catch (const std::system_error& e) {
            pending_.clear();
            return fail(os_error_text(e.code().value()));
        }
        writer_running_ = true;
        return {};
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending_.clear();
        if (!writer_running_) fd_.reset();
    }

private:
    void drain() {
        static constexpr int poll_interval_ms = 200;
        const int fd = fd_.get();  // stays open while writer_running_ is set
        for (;;) {
            std::string chunk;
            {
                std::lock_guard lock(mutex_);
                if (closed_ || pending_.empty()) {
                    writer_running_ = false;
                    if (closed_) fd_.reset();
                    return;
                }
                chunk = pending_.substr(0, 65536);
            }
            if (!wait_until_writable(fd, poll_interval_ms)) continue;
            auto written = write_to_pipe(fd, chunk);
            std::lock_guard lock(mutex_);
            if (!written) {
                pending_.clear();  // the reader has gone; nothing can arrive any more
                continue;
            }
            if (!closed_) pending_.erase(0, *written);
        }
    }

    std::mutex mutex_;
    unique_fd fd_;
    std::string pending_;
    bool writer_running_ = false;
    bool closed_ = false;
};

struct terminal {
    std::shared_ptr<stdin_feed> input;
    pid_t pid = 0;
    std::uint64_t serial = 0;  // tells this command from a later one under the same id
};

// The process-wide table. Its lock is held only for lookups and changes, and
// for the kill signal (so a command's exit waiter cannot reap it meanwhile,
// which would free its pid for another process).
struct terminal_table {
    std::mutex mutex;
    std::map<std::string, terminal, std::less<>> entries;
    std::uint64_t next_serial = 1;
};

terminal_table& table() {
    static auto* instance = new terminal_table;  // never destroyed: its threads may outlive main
    return *instance;
}

// Counts a command's output readers still running, so that its exit is
// reported after its last lines: the user sees "exit 0" under the output, not
// above its tail. A grandchild may keep a pipe open long after the command
// ended, so the exit waits for the readers only a little while.
class output_readers {
public:
    static constexpr auto patience = std::chrono::seconds(1);

    void done() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        all_done_.notify_all();
    }
    void wait_a_little() {
        std::unique_lock lock(mutex_);
        all_done_.wait_for(lock, patience, [&] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_done_;
    int running_ = 2;
};

void emit_data(app_handle& events, const std::string& id, std::string_view bytes) {
    ordered_json payload;
    payload["id"] = id;
    payload["text"] = utf8_lossy(bytes);
    events.emit(event_name::term_data, payload);
}

// One output pipe to "term://data" events, a line (line feed included) per
// event; what follows the last line feed is sent when the stream ends. A read
// error ends the reader and drops an unfinished line.
void pump_terminal_output(app_handle& events, unique_fd pipe, std::string id, std::shared_ptr<output_readers> readers) {
    struct on_return {
        output_readers& readers;
        ~on_return() { readers.done(); }
    } mark_done{*readers};
    try {
        std::string line;
        char buffer[read_buffer_size];
        for (;;) {
            auto n = read_some(pipe.get(), buffer, sizeof buffer);
            if (!n) return;
            if (*n == 0) {
                if (!line.empty()) emit_data(events, id, line);
                return;
            }
            std::string_view bytes(buffer, *n);
            while (!bytes.empty()) {
                size_t feed = bytes.find('\n');
                size_t take = feed == std::string_view::npos ? bytes.size() : feed + 1;
                line.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                if (feed != std::string_view::npos) {
                    emit_data(events, id, line);
                    line.clear();
                } else if (line.size() >= max_line_bytes) {
                    // A character its last bytes begin goes with the next
                    // piece instead of as U+FFFD.
                    size_t cut = complete_utf8_prefix(line);
                    emit_data(events, id, std::string_view(line).substr(0, cut));
                    line.erase(0, cut);
                }
            }
        }
    } catch (...) {
        // A reader thread's last edge: nothing to report to.
    }
}

// Waits for the command's end, takes its entry out of the table when the
// entry is still its own (the id may have been reused since), and then
// reports the exit code. The child is reaped only after the entry is gone,
// so term_kill never signals a pid that may have been handed on.
void wait_terminal_exit(app_handle& events, child_process child, std::string id, std::uint64_t serial,
                        std::shared_ptr<output_readers> readers) {
    try {
        auto ended = child.wait_unreaped();
        std::shared_ptr<stdin_feed> input;
        {
            terminal_table& t = table();
            std::lock_guard lock(t.mutex);
            auto it = t.entries.find(id);
            if (it != t.entries.end() && it->second.serial == serial) {
                input = std::move(it->second.input);
                t.entries.erase(it);
            }
        }
        if (input) input->close();
        auto reaped = child.wait();
        int code = ended && reaped ? static_cast<std::int32_t>(*reaped) : -1;
        readers->wait_a_little();
        ordered_json payload;  // a dynamic payload: members in ascending key order
        payload["code"] = code;
        payload["id"] = id;
        events.emit(event_name::term_exit, payload);
    } catch (...) {
        // The waiter's last edge: the child object still reaps on the way out.
    }
}

}  // namespace

status spawn_terminal(app_handle& events, std::string_view id, std::string_view project, std::string_view cwd,
                      std::string_view cmd) {
    std::filesystem::path folder = KVA_TRY(resolve_in_project(project, cwd));
    child_launch launch = shell_command(cmd, folder);
    launch.in = stdio::pipe;
    launch.out = stdio::pipe;
    launch.err = stdio::pipe;
    child_process child = KVA_TRY(child_process::spawn(launch));

    unique_fd in = child.take_stdin();
    set_nonblocking(in.get());
    auto input = std::make_shared<stdin_feed>(std::move(in));
    pid_t pid = child.pid();
    std::string key(id);
    std::uint64_t serial = 0;
    try {
        // A thread that cannot start drops `child`, which kills and reaps it.
        auto readers = std::make_shared<output_readers>();
        std::thread(pump_terminal_output, std::ref(events), child.take_stdout(), key, readers).detach();
        std::thread(pump_terminal_output, std::ref(events), child.take_stderr(), key, readers).detach();

        std::shared_ptr<stdin_feed> replaced;
        {
            terminal_table& t = table();
            std::lock_guard lock(t.mutex);
            serial = t.next_serial++;
            terminal& slot = t.entries[key];
            replaced = std::move(slot.input);
            slot = terminal{input, pid, serial};
        }
        if (replaced) replaced->close();  // the replaced command runs on without its input

        std::thread(wait_terminal_exit, std::ref(events), std::move(child), key, serial, readers).detach();
    } catch (const std::system_error& e) {
        if (serial != 0) {
            terminal_table& t = table();
            std::lock_guard lock(t.mutex);
            auto it = t.entries.find(key);
            if (it != t.entries.end() && it->second.serial == serial) t.entries.erase(it);
        }
        input->close();
        return fail(os_error_text(e.code().value()));
    }
    return {};
}

status terminal_input(std::string_view id, std::string_view text) {
    std::shared_ptr<stdin_feed> input;
    {
        terminal_table& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.entries.find(id);
        if (it == t.entries.end()) return fail("no such terminal");
        input = it->second.input;  // never empty: an entry leaves the table with its input
    }
    return input->write(text);
}

status kill_terminal(std::string_view id) {
    std::shared_ptr<stdin_feed> input;
    status killed;
    {
        terminal_table& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.entries.find(id);
        if (it == t.entries.end()) return {};
        input = std::move(it->second.input);
        killed = kill_process_group(it->second.pid);
        t.entries.erase(it);
    }
    if (input) input->close();
    return killed;
}

}  // namespace kva
