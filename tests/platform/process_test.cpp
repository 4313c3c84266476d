#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "platform/pipe_tail.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/time_limit.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;

class Process : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // Runs `line` in the temp folder and answers everything it did.
    finished_process sh(const std::string& line, size_t cap = no_cap) {
        auto run = run_to_end(shell_command(line, dir_), cap);
        EXPECT_TRUE(run) << run.error();
        return run ? *run : finished_process{};
    }

    test::temp_dir temp_;
    fs::path dir_ = temp_.path();
};

TEST_F(Process, ExitCodesAndSignals) {
    struct {
        const char* line;
        int code;
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
        {"no-such-program-kva", 127},  // the shell's own answer
    };
    for (const auto& c : cases) EXPECT_EQ(sh(c.line).code, c.code) << c.line;
}

TEST_F(Process, OutputsAreSeparateAndComplete) {
    auto run = sh("printf 'out\\n'; printf 'err\\n' >&2; printf 'more'");
    EXPECT_EQ(run.output.out, "out\nmore");
    EXPECT_EQ(run.output.err, "err\n");
    EXPECT_FALSE(run.output.out_cut);
    EXPECT_FALSE(run.output.err_cut);
}

TEST_F(Process, RunsInItsFolderWithItsEnvironment) {
    ::setenv("KVA_TEST_DROPPED", "x", 1);
    child_launch launch = shell_command("pwd; echo \"${KVA_TEST_SET}|${KVA_TEST_DROPPED-unset}\"", dir_);
    launch.set_env("KVA_TEST_SET", "a value").unset_env("KVA_TEST_DROPPED");
    auto run = run_to_end(launch);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->output.out, fs::canonical(dir_).string() + "\na value|unset\n");
}

TEST_F(Process, StartFailuresAreErrorsNotExitCodes) {
    child_launch missing_program;
    missing_program.argv = {"kva-no-such-program"};
    auto a = child_process::spawn(missing_program);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "No such file or directory (os error 2)");

    auto b = child_process::spawn(shell_command("true", dir_ / "missing"));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "No such file or directory (os error 2)");

    fs::path not_executable = dir_ / "plain";
    {
        FILE* f = ::fopen(not_executable.c_str(), "w");
        ::fclose(f);
    }
    child_launch plain_file;
    plain_file.argv = {not_executable.string()};
    auto c = child_process::spawn(plain_file);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Permission denied (os error 13)");
}

TEST_F(Process, StandardInputIsEmpty) {
    auto run = sh("cat; echo done");
    EXPECT_EQ(run.output.out, "done\n");
}

// The child gets 0-2 only, runs in its own session and group, and sees no
// ignored or blocked signals even when this program ignores SIGPIPE.
TEST_F(Process, ChildIsolation) {
    int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);  // not close-on-exec
    ASSERT_GE(leaked, 100);
    child_launch readlink;
    readlink.argv = {"readlink", "/proc/self/fd/" + std::to_string(leaked)};
    auto fd_check = run_to_end(readlink);
    ASSERT_TRUE(fd_check);
    EXPECT_NE(fd_check->code, 0) << "descriptor " << leaked << " reached the child";
    ::close(leaked);

    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    // Shell builtins only: while the shell starts a child it blocks every
    // signal, so a probe run as a child could see the shell's mask all set.
    auto run =
        sh("while read -r key value; do case $key in SigIgn:|SigBlk:) printf '%s\\t%s\\n' $key $value;; esac; "
           "done </proc/$$/status; read -r _ _ _ _ group session _ </proc/$$/stat; echo $group $session; echo $$");
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);

    EXPECT_NE(run.output.out.find("SigBlk:\t0000000000000000"), std::string::npos) << run.output.out;
    // glibc keeps its two internal signals (32, 33) ignored; the standard ones must be default.
    size_t ign = run.output.out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    unsigned long long ignored = std::stoull(run.output.out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << run.output.out;
    // group and session ids equal the child's pid
    std::string out = run.output.out;
    size_t ids = out.find('\n', out.find("SigIgn")) + 1;
    std::string groups = out.substr(ids, out.find('\n', ids) - ids);
    std::string pid = out.substr(out.find('\n', ids) + 1);
    pid.pop_back();
    EXPECT_EQ(groups, pid + " " + pid);
}

TEST_F(Process, BothStreamsAreDrainedTogetherWithinTheCap) {
    // 1 MiB on stderr first: a reader that waited for stdout to end would hang.
    auto run = sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; echo tail", 100);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output.out.size(), 100u);
    EXPECT_EQ(run.output.err.size(), 100u);
    EXPECT_TRUE(run.output.out_cut);
    EXPECT_TRUE(run.output.err_cut);

    auto whole = sh("head -c 1048576 /dev/zero >&2; head -c 3000000 /dev/zero");
    EXPECT_EQ(whole.output.err.size(), 1048576u);
    EXPECT_EQ(whole.output.out.size(), 3000000u);

    auto exact = sh("printf 12345", 5);
    EXPECT_EQ(exact.output.out, "12345");
    EXPECT_FALSE(exact.output.out_cut);
}

TEST_F(Process, KillGroupReachesGrandchildren) {
    child_launch launch = shell_command("sleep 1000 & sleep 1000", dir_);
    launch.out = stdio::pipe;  // inherited by both sleeps
    auto child = child_process::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    auto try_running = child->try_wait();
    ASSERT_TRUE(try_running);
    EXPECT_FALSE(try_running->has_value());

    unique_fd out = child->take_stdout();
    ASSERT_TRUE(child->kill_group());
    auto unreaped = child->wait_unreaped();
    ASSERT_TRUE(unreaped);
    EXPECT_EQ(*unreaped, 128 + SIGKILL);
    EXPECT_EQ(*child->wait(), 128 + SIGKILL);
    EXPECT_EQ(*child->try_wait(), std::optional<int>(128 + SIGKILL));
    // End of the pipe: no writer is left, the background sleep included.
    auto rest = read_both_to_end(std::move(out), unique_fd());
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->out, "");
    EXPECT_TRUE(child->kill_group()) << "a reaped child is never signalled";
}

// The exit of a group's leader is seen without reaping it, so the group id
// still names its processes and the rest of the group can be ended.
TEST_F(Process, AnExitIsSeenUnreapedAndTheGroupCanStillBeEnded) {
    child_launch launch = shell_command("sleep 1000 & read line; exit 4", dir_);
    launch.in = stdio::pipe;
    launch.out = stdio::pipe;  // held by the background sleep too
    auto child = child_process::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->has_exited(), false);

    unique_fd in = child->take_stdin(), out = child->take_stdout();
    ASSERT_EQ(::write(in.get(), "go\n", 3), 3);
    for (;;) {  // until the leader has gone, with no fixed wait
        auto exited = child->has_exited();
        ASSERT_TRUE(exited) << exited.error();
        if (*exited) break;
        ::usleep(1000);
    }
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));  // not reaped
    ASSERT_TRUE(child->kill_group());
    EXPECT_EQ(*child->wait(), 4);
    EXPECT_EQ(child->has_exited(), true);
    auto rest = read_both_to_end(std::move(out), unique_fd());  // the sleep has gone too
    ASSERT_TRUE(rest);
}

TEST_F(Process, APipeTailKeepsTheLastBytesOfAnyAmountAndSeesTheEnd) {
    child_launch launch = shell_command("head -c 3000000 /dev/zero | tr '\\0' x >&2; printf '\\nthe end\\n' >&2", dir_);
    launch.err = stdio::pipe;
    auto child = child_process::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    auto tail = pipe_tail::start(child->take_stderr(), 100);
    ASSERT_TRUE(tail) << tail.error();
    EXPECT_EQ(*child->wait(), 0);  // never stalled on a full pipe
    EXPECT_TRUE((*tail)->wait_end_for(std::chrono::seconds(30)));
    EXPECT_EQ((*tail)->text(), std::string(91, 'x') + "\nthe end\n");
}

TEST_F(Process, APipeTailStopsWhenDroppedWhileAWriterLivesOn) {
    child_launch launch = shell_command("echo started >&2; exec sleep 1000", dir_);
    launch.err = stdio::pipe;
    auto child = child_process::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    {
        auto tail = pipe_tail::start(child->take_stderr(), 100);
        ASSERT_TRUE(tail) << tail.error();
        EXPECT_FALSE((*tail)->wait_end_for(std::chrono::milliseconds(0)));
    }  // returns although the pipe is still open
    ASSERT_TRUE(child->kill_group());
    EXPECT_EQ(*child->wait(), 128 + SIGKILL);
}

TEST_F(Process, DroppingAnUnreapedChildEndsItsGroup) {
    child_launch launch = shell_command("sleep 1000 & sleep 1000", dir_);
    launch.out = stdio::pipe;
    unique_fd out;
    {
        auto child = child_process::spawn(launch);
        ASSERT_TRUE(child) << child.error();
        out = child->take_stdout();
        child_process moved = std::move(*child);  // the moved-from object owns nothing
    }
    auto rest = read_both_to_end(std::move(out), unique_fd());
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->out, "");
}

TEST_F(Process, ReleasedChildRunsOn) {
    child_launch launch = shell_command("read line; echo \"got $line\"", dir_);
    launch.in = stdio::pipe;
    launch.out = stdio::pipe;
    unique_fd in, out;
    pid_t pid;
    {
        auto child = child_process::spawn(launch);
        ASSERT_TRUE(child);
        in = child->take_stdin();
        out = child->take_stdout();
        pid = child->release();
    }
    ASSERT_EQ(::write(in.get(), "x\n", 2), 2);
    in.reset();
    auto rest = read_both_to_end(std::move(out), unique_fd());
    EXPECT_EQ(rest->out, "got x\n");
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// Ends every child of this process and refuses later starts, so it runs in
// a process of its own (a death test), which exits 0 when all held.
void end_all_children_then_exit() {
    const fs::path dir = "/";
    pid_t groups[2] = {0, 0};
    auto failed = [&](const char* what) {
        for (pid_t group : groups)
            if (group > 0) ::kill(-group, SIGKILL);
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    child_launch kept = shell_command("sleep 1000 & sleep 1000", dir);
    kept.out = stdio::pipe;  // held by both sleeps
    child_launch released_spec = shell_command("sleep 1000", dir);
    released_spec.out = released_spec.err = stdio::null;
    auto a = child_process::spawn(kept);
    auto b = child_process::spawn(released_spec);
    if (!a || !b) failed("start failed");
    groups[0] = a->pid();
    unique_fd out = a->take_stdout();
    pid_t released = groups[1] = b->release();

    end_all_children();
    // The pipe ends only when the whole group has gone.
    pollfd ended{out.get(), POLLIN, 0};
    if (::poll(&ended, 1, 10000) != 1) failed("the kept child's group still runs");
    char byte;
    if (::read(out.get(), &byte, 1) != 0) failed("the kept child's group still runs");
    int status = 0;
    if (::waitpid(released, &status, WNOHANG) != 0) failed("the released child was ended");
    auto late = child_process::spawn(shell_command("true", dir));
    if (late || late.error() != "the program is ending: no process can start") failed("a start was not refused");
    groups[0] = 0;
    ::kill(-released, SIGKILL);
    std::_Exit(0);
}

TEST(ProcessEnd, EndAllChildrenEndsEveryGroupButTheReleased) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests' threads may hold locks
    EXPECT_EXIT(end_all_children_then_exit(), ::testing::ExitedWithCode(0), "");
}

// As the program runs: a subreaper that starts a command which detaches a
// process from its group (`setsid cmd &`) and ends. The pid of the
// detached process is written to `pid_file`; the end must take it too.
// Exits 0 when all held.
void detached_descendant_ends_with_the_program(const fs::path& pid_file) {
    auto failed = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    if (!become_subreaper()) failed("not a subreaper");
    // The shell ends at once and is waited for; the sleep runs on in a
    // session of its own, which no group kill of the shell's reaches.
    auto run = run_to_end(shell_command("setsid sleep 1000 >/dev/null 2>&1 & echo $!", "/"));
    if (!run || run->code != 0) failed("the command failed");
    test::write_file(pid_file, run->output.out);
    end_all_children();
    std::_Exit(0);
}

bool process_is_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie that init has not taken yet has ended too.
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(Process, ADetachedDescendantEndsWithTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs this body again in a new process (with a folder of
    // its own): the file's name reaches it through the environment.
    if (!std::getenv("KVA_TEST_DETACHED_PID_FILE")) ::setenv("KVA_TEST_DETACHED_PID_FILE", (dir_ / "detached.pid").c_str(), 1);
    const fs::path pid_file = std::getenv("KVA_TEST_DETACHED_PID_FILE");
    EXPECT_EXIT(detached_descendant_ends_with_the_program(pid_file), ::testing::ExitedWithCode(0), "");
    pid_t detached = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
    ASSERT_GT(detached, 0);
    const auto deadline = std::chrono::steady_clock::now() + test::time_limit(std::chrono::seconds(10));
    while (!process_is_gone(detached) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool gone = process_is_gone(detached);
    if (!gone) ::kill(detached, SIGKILL);
    ::unsetenv("KVA_TEST_DETACHED_PID_FILE");
    EXPECT_TRUE(gone) << "the detached sleep outlived the program";
}

// A subreaper reaping its orphans all the while its own children run and
// are waited for: each wait still answers its child's own exit code, and
// the orphans that ended do not stay as zombies. Exits 0 when all held.
void orphans_are_reaped_without_taking_an_exit_code() {
    auto failed = [](const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        end_all_children();
        std::_Exit(1);
    };
    if (!become_subreaper()) failed("not a subreaper");
    std::atomic<bool> stop{false};
    std::thread reaper([&] {
        while (!stop) {
            reap_adopted_orphans();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 40; ++i) {
        // The orphan ends at about the time the shell does.
        auto run = run_to_end(shell_command("setsid sh -c 'exit 3' & exit " + std::to_string(i % 7 + 1), "/"));
        if (!run) failed("a start failed");
        if (run->code != i % 7 + 1) failed("exit code " + std::to_string(run->code) + " for " + std::to_string(i % 7 + 1));
    }
    stop = true;
    reaper.join();
    // The last orphans end and are reaped by a later pass.
    const auto deadline = std::chrono::steady_clock::now() + test::time_limit(std::chrono::seconds(10));
    for (;;) {
        reap_adopted_orphans();
        siginfo_t info{};
        bool zombie_left = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        if (!zombie_left) break;
        if (std::chrono::steady_clock::now() >= deadline) failed("an ended orphan was left as a zombie");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::_Exit(0);
}

TEST(ProcessEnd, OrphansAreReapedWithoutTakingAChildsExitCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(orphans_are_reaped_without_taking_an_exit_code(), ::testing::ExitedWithCode(0), "");
}

TEST(ShellCommand, HandsTheLineToTheShellWhole) {
    child_launch launch = shell_command("-x a b", "/tmp");
    std::vector<std::string> expected{"/bin/sh", "-c", "--", "-x a b"};
    EXPECT_EQ(launch.argv, expected);
    EXPECT_EQ(launch.folder, fs::path("/tmp"));
    // A line that begins with "-" is a command, not a shell option.
    auto run = run_to_end(shell_command("-kva-no-such-command", "/tmp"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->code, 127);
}

}  // namespace
}  // namespace kva
