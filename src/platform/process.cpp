#include "platform/process.hpp"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <vector>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/pipe_tail.hpp"

extern char** environ;

namespace kva {
namespace {

constexpr const char* ending_text = "the program is ending: no process can start";

int code_from_status(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The posix_spawn attribute and file-action objects, freed on every path.
struct spawn_setup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    spawn_setup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
};

// Own session (and so own process group), default signal actions and an
// empty mask: threads of this program may block or ignore signals that the
// child must see (SIGPIPE above all).
int set_attributes(posix_spawnattr_t& attr) {
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (int rc = posix_spawnattr_setsigmask(&attr, &mask)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults)) return rc;
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The environment after the launch's changes; empty when there are none.
std::vector<std::string> changed_environment(const child_launch& launch) {
    std::vector<std::string> entries;
    if (launch.env_changes.empty()) return entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    for (const auto& [name, value] : launch.env_changes) {
        std::erase_if(entries, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

// A pipe end numbered 0-2 (possible when this program's own standard
// streams are closed) would be clobbered by the dup2 onto 0-2: move it up.
status move_above_stdio(unique_fd& fd) {
    if (fd.get() > 2) return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(last_os_error_text());
    fd.reset(moved);
    return {};
}

// The children started and not yet reaped or released, so the program's end
// can stop them all (each is a session of its own, which its parent's end
// does not reach). A child is reaped only under this lock: a pid found here
// is never one that has been handed on to another process.
struct child_registry {
    std::mutex mutex;
    std::set<pid_t> live;
    std::set<pid_t> released;  // given up on purpose (a restart's new run): never ended nor reaped here
    bool ended = false;        // end_all_children ran: no child may start any more
};

child_registry& registry() {
    static auto* instance = new child_registry;  // never destroyed: children end after main's objects
    return *instance;
}

// waitpid of a child known to have exited (or, with WNOHANG, maybe not),
// dropping it from the registry in the same step.
pid_t reap(pid_t pid, int& status, int options) {
    child_registry& r = registry();
    std::lock_guard lock(r.mutex);
    pid_t got;
    do got = ::waitpid(pid, &status, options);
    while (got < 0 && errno == EINTR);
    if (got == pid) r.live.erase(pid);
    return got;
}

// One process as /proc/<pid>/stat describes it.
struct proc_entry {
    pid_t pid;
    char state;
    pid_t ppid, pgrp, session;
};

// Calls `each` for every process of the system that can be looked at.
template <class Each>
void for_each_process(Each each) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        const char* name = entry->d_name;
        auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
        if (ec != std::errc() || *end != '\0') continue;
        // "pid (comm) state ppid pgrp session ...": comm may hold spaces and ")".
        std::ifstream stat("/proc/" + std::string(name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        proc_entry p{pid, 0, 0, 0, 0};
        if (std::sscanf(line.c_str() + close + 1, " %c %d %d %d", &p.state, &p.ppid, &p.pgrp, &p.session) != 4) continue;
        if (!each(p)) break;
    }
    ::closedir(proc);
}

bool is_subreaper() {
    int flag = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

// With the registry's lock held: the children of this program that it did
// not start itself, which came back to it as a subreaper when their parent
// ended. A process that the toolkit started (and waits for) runs in this
// program's own session and is never one of them; neither is a child of the
// registry's (it is waited for by its owner) nor a released one.
std::vector<proc_entry> adopted_orphans(const child_registry& r) {
    std::vector<proc_entry> orphans;
    const pid_t self = ::getpid(), own_session = ::getsid(0);
    for_each_process([&](const proc_entry& p) {
        if (p.ppid == self && p.session != own_session && !r.live.contains(p.pid) && !r.released.contains(p.pid))
            orphans.push_back(p);
        return true;
    });
    return orphans;
}

}  // namespace

child_launch shell_command(std::string_view line, const std::filesystem::path& folder) {
    child_launch launch;
    launch.argv = {"/bin/sh", "-c", "--", std::string(line)};
    launch.folder = folder;
    return launch;
}

result<child_process> child_process::spawn(const child_launch& launch) {
    if (launch.argv.empty() || launch.argv[0].empty()) return fail(os_error_text(ENOENT));
    for (const std::string& arg : launch.argv)
        if (arg.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));

    spawn_setup setup;
    if (int rc = set_attributes(setup.attr)) return fail(os_error_text(rc));

    // The parent's ends are close-on-exec; the child's ends are duplicated
    // onto 0-2 (which clears the flag) and then every other descriptor closes.
    unique_fd parent_end[3], child_end[3];
    const stdio modes[3] = {launch.in, launch.out, launch.err};
    for (int target = 0; target < 3; ++target) {
        int rc = 0;
        if (modes[target] == stdio::pipe) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
            unique_fd read_end(fds[0]), write_end(fds[1]);
            KVA_CHECK(move_above_stdio(read_end));
            KVA_CHECK(move_above_stdio(write_end));
            bool child_reads = target == 0;
            child_end[target] = std::move(child_reads ? read_end : write_end);
            parent_end[target] = std::move(child_reads ? write_end : read_end);
            rc = posix_spawn_file_actions_adddup2(&setup.actions, child_end[target].get(), target);
        } else if (modes[target] == stdio::null) {
            rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_RDWR, 0);
        }
        if (rc) return fail(os_error_text(rc));
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return fail(os_error_text(rc));
    if (!launch.folder.empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, launch.folder.c_str())) return fail(os_error_text(rc));
    }

    std::vector<char*> argv;
    for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_entries = changed_environment(launch);
    std::vector<char*> envp;
    for (std::string& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char** env = launch.env_changes.empty() ? environ : envp.data();

    // glibc's posix_spawn reports a failed chdir or exec in the child as its
    // return value, so a start failure is an error here, never an exit code.
    // The registry's lock is held from the start to the child's entry: the
    // reaper of orphans (which holds it too) must never take a child of ours
    // that has not been entered yet for an orphan and reap its exit code.
    child_registry& r = registry();
    std::unique_lock lock(r.mutex);
    pid_t pid = -1;
    bool search_path = launch.argv[0].find('/') == std::string::npos;
    int rc = search_path ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env)
                         : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0) return fail(os_error_text(rc));

    child_process child;
    child.pid_ = pid;
    child.stdin_ = std::move(parent_end[0]);
    child.stdout_ = std::move(parent_end[1]);
    child.stderr_ = std::move(parent_end[2]);
    r.live.insert(pid);
    // Started while the program ends: `child` is dropped on the way out,
    // which kills and reaps it (taking the lock again).
    if (r.ended) {
        lock.unlock();
        return fail(ending_text);
    }
    return child;
}

child_process::child_process(child_process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      code_(std::exchange(other.code_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
    if (this != &other) {
        drop();
        pid_ = std::exchange(other.pid_, -1);
        code_ = std::exchange(other.code_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

child_process::~child_process() { drop(); }

void child_process::drop() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !code_) {
        (void)kill_group();
        (void)wait();
    }
    pid_ = -1;
    code_.reset();
}

result<int> child_process::wait() {
    if (code_) return *code_;
    // The blocking wait leaves the child unreaped; the reap itself is quick.
    KVA_CHECK(wait_unreaped());
    int status = 0;
    if (reap(pid_, status, 0) != pid_) return fail(last_os_error_text());
    code_ = code_from_status(status);
    return *code_;
}

result<std::optional<int>> child_process::try_wait() {
    if (code_) return code_;
    if (pid_ <= 0) return fail(os_error_text(ECHILD));
    int status = 0;
    pid_t got = reap(pid_, status, WNOHANG);
    if (got == 0) return std::optional<int>();
    if (got != pid_) return fail(last_os_error_text());
    code_ = code_from_status(status);
    return code_;
}

result<int> child_process::wait_unreaped() {
    if (code_) return *code_;
    if (pid_ <= 0) return fail(os_error_text(ECHILD));
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) return fail(last_os_error_text());
    }
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

result<bool> child_process::has_exited() {
    if (code_) return true;
    if (pid_ <= 0) return fail(os_error_text(ECHILD));
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno != EINTR) return fail(last_os_error_text());
    }
    return info.si_pid == pid_;  // left 0 while the child runs
}

status child_process::kill_group() {
    if (pid_ <= 0 || code_) return {};
    return kill_process_group(pid_);
}

pid_t child_process::release() {
    pid_t pid = pid_;
    if (pid > 0 && !code_) {
        child_registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.live.erase(pid);
        r.released.insert(pid);
    }
    pid_ = -1;
    code_.reset();
    return pid;
}

void end_all_children() {
    child_registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.ended = true;
    for (pid_t pid : r.live) ::kill(-pid, SIGKILL);
    if (!is_subreaper()) return;
    // What the children left behind in sessions of its own comes back to
    // this program as their parents end; killed group by group, round after
    // round, until the children have ended and no orphan is left (bounded:
    // a process that will not die must not hold the exit).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::vector<proc_entry> orphans = adopted_orphans(r);
        bool children_ended = std::ranges::all_of(r.live, [](pid_t pid) {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
        });
        if ((orphans.empty() && children_ended) || std::chrono::steady_clock::now() >= deadline) return;
        for (const proc_entry& orphan : orphans) {
            ::kill(-orphan.pgrp, SIGKILL);
            ::kill(orphan.pid, SIGKILL);
        }
        for (const proc_entry& orphan : orphans) {
            // Reaped once it has ended, so its own children have come back
            // to this program before the next round looks.
            int status = 0;
            while (::waitpid(orphan.pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (orphans.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

status become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(last_os_error_text());
    return {};
}

void reap_adopted_orphans() {
    child_registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const proc_entry& orphan : adopted_orphans(r))
        if (orphan.state == 'Z') {
            int status = 0;
            (void)::waitpid(orphan.pid, &status, WNOHANG);
        }
}

status kill_process_group(pid_t pgid) {
    if (pgid <= 0) return fail(os_error_text(ESRCH));
    if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) return fail(last_os_error_text());
    return {};
}

result<size_t> write_to_pipe(int fd, std::string_view bytes) {
    if (bytes.empty()) return size_t{0};
    // SIGPIPE is blocked for this thread while it writes; one raised by this
    // write is taken back out of the pending set before the mask is restored.
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    ssize_t n;
    do n = ::write(fd, bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        static const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (n >= 0) return static_cast<size_t>(n);
    if (error == EAGAIN || error == EWOULDBLOCK) return size_t{0};
    return fail(os_error_text(error));
}

namespace {

// Two output pipes read side by side into a captured_output, keeping the
// first `cap` bytes of each.
class pipe_pair_reader {
public:
    pipe_pair_reader(unique_fd& out, unique_fd& err, size_t cap) : fds_{&out, &err}, cap_(cap) {}

    bool open() const { return *fds_[0] || *fds_[1]; }

    // One poll of both pipes, waiting at most `timeout_ms` (-1: no limit),
    // and one read of each that is ready: true when bytes came.
    result<bool> read_ready(int timeout_ms) {
        pollfd polled[2];
        for (int i = 0; i < 2; ++i) polled[i] = {fds_[i]->get(), POLLIN, 0};
        if (::poll(polled, 2, timeout_ms) < 0) {
            if (errno == EINTR) return false;
            return fail(last_os_error_text());
        }
        bool got = false;
        for (int i = 0; i < 2; ++i) {
            if (!*fds_[i] || polled[i].revents == 0) continue;
            size_t n = KVA_TRY(read_some(fds_[i]->get(), buffer_.data(), buffer_.size()));
            if (n == 0) {
                fds_[i]->reset();
                continue;
            }
            got = true;
            std::string& sink = i == 0 ? captured.out : captured.err;
            size_t room = cap_ - sink.size();
            if (n > room) (i == 0 ? captured.out_cut : captured.err_cut) = true;
            sink.append(buffer_.data(), std::min(n, room));
        }
        return got;
    }

    captured_output captured;

private:
    unique_fd* fds_[2];
    size_t cap_;
    std::string buffer_ = std::string(65536, '\0');
};

}  // namespace

result<captured_output> read_both_to_end(unique_fd out, unique_fd err, size_t cap) {
    pipe_pair_reader reader(out, err, cap);
    while (reader.open()) KVA_CHECK(reader.read_ready(-1));
    return std::move(reader.captured);
}

result<exited_output> read_until_exit(child_process& child, size_t cap, std::chrono::milliseconds quiet,
                                      std::chrono::milliseconds patience) {
    using clock = std::chrono::steady_clock;
    // How often a child that keeps its pipes open but says nothing is looked at.
    static constexpr int look_ms = 25;
    exited_output said;
    said.out = child.take_stdout();
    said.err = child.take_stderr();
    pipe_pair_reader reader(said.out, said.err, cap);
    std::optional<clock::time_point> ended, last_bytes;
    while (reader.open()) {
        if (KVA_TRY(reader.read_ready(look_ms))) last_bytes = clock::now();
        if (!ended) {
            if (!KVA_TRY(child.has_exited())) continue;
            ended = last_bytes = clock::now();
        }
        clock::time_point now = clock::now();
        if (now - *last_bytes >= quiet || now - *ended >= patience) break;
    }
    said.output = std::move(reader.captured);
    return said;
}

namespace {

// The children handed to leave_in_background, kept until their groups are empty.
struct background_group {
    child_process leader;
    std::unique_ptr<pipe_tail> out, err;  // drain what the group still writes
};

struct background_table {
    std::mutex mutex;
    std::vector<background_group> groups;
};

// Ends every kept group and joins its drains. The app ends its children on
// its own way out (which skips exit handlers); any other program that used
// leave_in_background ends them here when it exits normally.
void end_background_groups();

background_table& background() {
    static auto* instance = [] {
        auto* table = new background_table;  // never destroyed: the groups live until the program ends
        std::atexit(end_background_groups);
        return table;
    }();
    return *instance;
}

void end_background_groups() {
    std::vector<background_group> groups;
    {
        background_table& t = background();
        std::lock_guard lock(t.mutex);
        groups.swap(t.groups);
    }
    groups.clear();  // each drain is joined, then its group killed and its leader reaped
}

std::unique_ptr<pipe_tail> drain_and_drop(unique_fd pipe) {
    if (!pipe) return nullptr;
    auto tail = pipe_tail::start(std::move(pipe), 0);
    return tail ? std::move(*tail) : nullptr;
}

}  // namespace

void leave_in_background(child_process child, unique_fd out, unique_fd err) {
    std::vector<background_group> done;  // reaped and joined outside the lock
    {
        background_table& t = background();
        std::lock_guard lock(t.mutex);
        std::erase_if(t.groups, [&](background_group& g) {
            if (group_has_others(g.leader.pid())) return false;
            done.push_back(std::move(g));
            return true;
        });
        if (out || err || group_has_others(child.pid()))
            t.groups.push_back({std::move(child), drain_and_drop(std::move(out)), drain_and_drop(std::move(err))});
    }
    for (background_group& g : done) (void)g.leader.wait();
    (void)child.wait();  // a no-op when the child was kept
}

bool group_has_others(pid_t pgid) {
    if (::access("/proc/self/stat", R_OK) != 0) return true;  // unknown: the group is kept, never reaped too early
    bool found = false;
    for_each_process([&](const proc_entry& p) {
        found = p.pid != pgid && p.pgrp == pgid;
        return !found;
    });
    return found;
}

result<finished_process> run_to_end(child_launch launch, size_t cap) {
    launch.in = stdio::null;
    launch.out = stdio::pipe;
    launch.err = stdio::pipe;
    child_process child = KVA_TRY(child_process::spawn(launch));
    finished_process finished;
    finished.output = KVA_TRY(read_both_to_end(child.take_stdout(), child.take_stderr(), cap));
    finished.code = KVA_TRY(child.wait());
    return finished;
}

std::optional<int> run_quietly(std::vector<std::string> argv) {
    child_launch launch;
    launch.argv = std::move(argv);
    launch.in = launch.out = launch.err = stdio::null;
    auto child = child_process::spawn(launch);
    if (!child) return std::nullopt;
    auto code = child->wait();
    if (!code) return std::nullopt;
    return *code;
}

}  // namespace kva
