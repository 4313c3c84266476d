#pragma once
// Child processes: starting a program (or a shell command line), its pipes,
// waiting for it and ending it together with everything it started.
//
// Every child:
//   - runs in a session and process group of its own (its pid is its group
//     id), so `kill_group` reaches the processes it starts too;
//   - gets only the descriptors 0-2 (whatever the parent holds open, the
//     gateway's socket, other children's pipes, is closed in it);
//   - starts with the default action for every signal (SIGPIPE included) and
//     an empty signal mask, whatever this program set for itself;
//   - reports a failure to start (program not found, working folder missing,
//     not executable) as an error text from `spawn`, never as an odd exit code.
//
// An exit by signal N is reported as the exit code 128 + N, never as 0.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

// What one of the child's standard streams is connected to.
enum class stdio {
    inherit,  // this program's own stream
    null,     // /dev/null (an empty input, a discarded output)
    pipe,     // a pipe whose other end the parent takes with take_stdin() etc.
};

// How to start a child process: its program, folder, streams and
// environment (prepared, not yet started).
struct child_launch {
    // The program and its arguments. A program name without "/" is looked up
    // in PATH; with "/" it is taken as a path (relative to `folder`).
    std::vector<std::string> argv;
    // The child's working folder; empty keeps this program's.
    std::filesystem::path folder;
    stdio in = stdio::inherit;
    stdio out = stdio::inherit;
    stdio err = stdio::inherit;
    // Changes to the inherited environment, applied in order: a value sets
    // the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;

    child_launch& set_env(std::string name, std::string value) {
        env_changes.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    child_launch& unset_env(std::string name) {
        env_changes.emplace_back(std::move(name), std::nullopt);
        return *this;
    }
};

// A console command line run by the shell in `folder`: "/bin/sh" "-c" "--"
// LINE. The line is handed over as one argument, unquoted and unexamined, so
// the shell interprets its operators. Streams are left for the caller to set.
child_launch shell_command(std::string_view line, const std::filesystem::path& folder);

// A started child. Move-only; it owns the pid (until the child has been
// reaped) and the parent's ends of the pipes it was started with.
//
// One object is used by one thread at a time. To stop a child from another
// thread while its owner waits, signal its group by pid with
// kill_process_group(); the owner's wait then returns.
//
// Dropping an object whose child has not been reaped kills the child's group
// and reaps it, so nothing is left running or as a zombie by accident; call
// release() for a child that must outlive its object (e.g. a restart).
class child_process {
public:
    static result<child_process> spawn(const child_launch& launch);

    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    // The child's pid, which is also its process group id.
    pid_t pid() const { return pid_; }

    // The parent's ends of the pipes (empty when that stream is not a pipe or
    // was already taken). The parent's ends are close-on-exec.
    unique_fd take_stdin() { return std::move(stdin_); }
    unique_fd take_stdout() { return std::move(stdout_); }
    unique_fd take_stderr() { return std::move(stderr_); }

    // Blocks until the child ends and reaps it: its exit code, 128 + N for
    // signal N. Once reaped, every later call answers the same code.
    result<int> wait();

    // The exit code when the child has ended (reaping it), nullopt while it runs.
    result<std::optional<int>> try_wait();

    // Blocks until the child ends but leaves it unreaped, so its pid and
    // group id cannot be reused yet: a table that signals children by pid can
    // drop its entry first and then call wait().
    result<int> wait_unreaped();

    // Whether the child has ended, without reaping it (so its group can still
    // be signalled and no other process can have taken its pid). Never blocks.
    result<bool> has_exited();

    // SIGKILL to the child's whole process group. Does nothing once the child
    // has been reaped (its pid may belong to someone else by then).
    status kill_group();

    // Gives the child up: it runs on, and this object neither kills nor
    // waits for it, nor does end_all_children(). Answers its pid.
    pid_t release();

private:
    child_process() = default;
    void drop();

    pid_t pid_ = -1;
    std::optional<int> code_;  // set once reaped
    unique_fd stdin_, stdout_, stderr_;
};

// The program's end: SIGKILL to the process group of every child started and
// not yet reaped or released, and every later start fails. Children run in
// sessions of their own, so nothing else ends them when this program ends.
// After become_subreaper(), what they started in sessions of their own
// (`setsid cmd &`) is ended too: it comes back to this program as its
// parents end, and is killed with its group, round after round, for at most
// 2 s, until the children have ended and no such orphan is left.
void end_all_children();

// Makes this program the reaper of its descendants (PR_SET_CHILD_SUBREAPER):
// a process whose parent ends comes back to this program, not to init, so a
// command that detached itself from its child's group is still found and
// ended by end_all_children. Call once, early, before any child starts.
status become_subreaper();

// Reaps the orphans that came back to this program and have ended, so they
// do not stay as zombies for the rest of the run. Only those: never a child
// this program started (its owner's wait answers its exit code), a released
// one, or a process in this program's own session (the toolkit's, which it
// waits for itself). Call now and then.
void reap_adopted_orphans();

// SIGKILL to the process group `pgid` (a child's pid). The caller must know
// the group still exists (its leader not yet reaped).
status kill_process_group(pid_t pgid);

// Writes as much of `bytes` to a pipe as it takes now (all of it on a
// blocking pipe; possibly 0 on a full non-blocking one) and answers how many
// bytes went. A pipe whose reader has gone answers "Broken pipe (os error 32)"
// and never raises SIGPIPE, whatever this program does with that signal.
result<size_t> write_to_pipe(int fd, std::string_view bytes);

// The output of a child read to the end of both streams.
struct captured_output {
    std::string out, err;  // at most `cap` bytes of each
    bool out_cut = false;  // true when more bytes came than were kept
    bool err_cut = false;
};

inline constexpr size_t no_cap = std::numeric_limits<size_t>::max();

// Reads two output pipes (either may be empty) at the same time until both
// end, so a child that fills one pipe while the other is read never stalls.
// Keeps the first `cap` bytes of each and reads past the rest, so memory
// stays bounded whatever the child writes. Closes both descriptors.
result<captured_output> read_both_to_end(unique_fd out, unique_fd err, size_t cap = no_cap);

// A child run to its end.
struct finished_process {
    int code = 0;  // exit code; 128 + N for signal N
    captured_output output;
};

// Starts `launch` with an empty standard input and both outputs piped, reads
// both as read_both_to_end does, and waits for the child. A start failure
// answers the system's text.
result<finished_process> run_to_end(child_launch launch, size_t cap = no_cap);

// What a child that has ended said, and its output pipes when something it
// started in the background still holds them (else empty).
struct exited_output {
    captured_output output;
    unique_fd out, err;
};

// Reads the two output pipes taken from `child` (as read_both_to_end does)
// until both end, or until the child itself has ended and they have then been
// quiet for `quiet` (and at most `patience` after its end): a shell that left
// a process in the background (`server &`) holding its pipes is answered when
// the shell is done. The child is left unreaped.
result<exited_output> read_until_exit(child_process& child, size_t cap,
                                      std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
                                      std::chrono::milliseconds patience = std::chrono::seconds(1));

// Takes over an ended child whose process group may still hold processes it
// started in the background: they run on, their output (`out`, `err`, either
// may be empty) read and dropped so they never stall on a full pipe or die on
// a closed one. The child stays unreaped, so its pid, the group's id, is never
// handed to another process while the group lives; end_all_children ends the
// group with the program. It is reaped once nothing else is left in its group
// (checked whenever another child is handed over).
void leave_in_background(child_process child, unique_fd out, unique_fd err);

// Whether a process other than its leader is in the process group `pgid`.
bool group_has_others(pid_t pgid);

// Runs `argv` with every standard stream on /dev/null and waits for it: its
// exit code, or none when it could not be started.
std::optional<int> run_quietly(std::vector<std::string> argv);

}  // namespace kva
