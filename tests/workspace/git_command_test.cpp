/*
 * Tests git_body, which runs git with an argument string in a project's folder through the shell,
 * and the "git" command as dispatched to the blocking pool. A successful run answers standard
 * output as it stands; a failure answers the trimmed error stream. The fixture cuts git off from
 * user and system configuration through environment variables, and make_repo builds a one-commit
 * repository on demand. One test plants configuration-named programs and a hook, then checks that
 * the command's reads run none of them while a plain shell run does.
 */
#include "workspace/git_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/app_state.hpp"
#include "bridge/dispatcher.hpp"
#include "core/projects.hpp"
#include "support/recording_handle.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

class GitCommand : public home_test {
protected:
    void SetUp() override {
        home_test::SetUp();
        // A repository of its own: no user or system configuration, fixed identity.
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CEILING_DIRECTORIES", home.c_str(), 1);
        // Fixed author and committer identity and date make log output and commits reproducible.
        for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
            ::setenv((std::string(who) + "_NAME").c_str(), "Test Person", 1);
            ::setenv((std::string(who) + "_EMAIL").c_str(), "test@example.invalid", 1);
            ::setenv((std::string(who) + "_DATE").c_str(), "2024-01-02T03:04:05Z", 1);
        }
        root = home / "repo";
        fs::create_directories(root);
        auto added = add_project(root.string());
        ASSERT_TRUE(added) << added.error();
        id = added->id;
    }

    // git's output, or "error: " and the error text.
    std::string git(std::string_view args) {
        auto answer = git_body(id, args);
        return answer ? *answer : "error: " + answer.error();
    }
    void make_repo() {
        // On failure the message shows git's error text, obtained through git().
        ASSERT_TRUE(git_body(id, "init -q -b main")) << git("init -q -b main");
        write(root / "a.txt", "one\n");
        // add and commit with -q print nothing, so any output means something went wrong.
        ASSERT_EQ(git("add a.txt"), "");
        ASSERT_EQ(git("commit -q -m first"), "");
    }

    fs::path root;
    std::string id;
};

TEST_F(GitCommand, AnswersStandardOutputUntrimmed) {
    make_repo();
    EXPECT_EQ(git("status --porcelain"), "");
    EXPECT_EQ(git("rev-parse --abbrev-ref HEAD"), "main\n");
    write(root / "a.txt", "two\n");
    write(root / "new file.txt", "");
    // Trailing newlines are kept, and porcelain output quotes the name with a space.
    EXPECT_EQ(git("status --porcelain"), " M a.txt\n?? \"new file.txt\"\n");
    EXPECT_EQ(git("log --format=%an:%s"), "Test Person:first\n");
    // The arguments go to the shell as they stand: quoting and operators work.
    EXPECT_EQ(git("diff --stat -- 'a.txt' | tail -n 1"), " 1 file changed, 1 insertion(+), 1 deletion(-)\n");
}

TEST_F(GitCommand, FailuresAnswerTheTrimmedErrorStream) {
    // GIT_CEILING_DIRECTORIES stops the search at home, so before make_repo no repository is found
    // above root.
    EXPECT_TRUE(git("status --porcelain").starts_with("error: fatal: not a git repository")) << git("status");
    // Failure text is trimmed, so no trailing newline remains.
    EXPECT_FALSE(git("status").ends_with("\n"));
    make_repo();
    write(root / "a.txt", "changed\n");
    // diff --quiet exits nonzero on a change and prints nothing, so the answer is the prefix
    // alone.
    EXPECT_EQ(git("diff --quiet"), "error: ");  // fails without a word
    EXPECT_EQ(git("no-such-subcommand"), "error: git: 'no-such-subcommand' is not a git command. See 'git --help'.");
    EXPECT_EQ(git_body("0000000000000000", "status").error(), "unknown project");
}

TEST_F(GitCommand, GitMissingFromThePath) {
    // PATH is pointed at home, which holds no git. It is restored before asserting, so a failed
    // check does not leave it changed.
    std::string saved = ::getenv("PATH");
    ::setenv("PATH", home.c_str(), 1);
    std::string answer = git("status");
    ::setenv("PATH", saved.c_str(), 1);
    // The shell's own not-found text is answered as a failure.
    EXPECT_EQ(answer, "error: /bin/sh: 1: git: not found");
}

TEST_F(GitCommand, OutputIsDecodedLossilyAndBothStreamsDrained) {
    make_repo();
    // The invalid byte 0377 is decoded to U+FFFD rather than failing the run.
    EXPECT_EQ(git("--version >/dev/null; printf 'a\\377b\\n'"), "a\ufffdb\n");
    // A megabyte on the error stream before any output must not stall the run.
    std::string big = git("--version >/dev/null; head -c 1048576 /dev/zero >&2; echo done");
    EXPECT_EQ(big, "done\n");
    // A failing run answers all 300000 error bytes after the prefix, with nothing cut off.
    std::string failed = git("--version >/dev/null; head -c 300000 /dev/zero | tr '\\0' x >&2; exit 1");
    EXPECT_EQ(failed.size(), std::string("error: ").size() + 300000);
}

// A repository whose own configuration names a program for each way git
// can be made to run one while the pane reads it: the pane's reads run none
// of them, while the same lines without the command's settings do (so the
// configuration is live and the test can fail).
TEST_F(GitCommand, ReadsRunNoProgramTheFolderNames) {
    make_repo();
    fs::path marks = home / "marks";
    fs::create_directories(marks);
    // Each script touches a mark file named after itself and then copies its input through cat, so
    // it also works as a pass-through filter.
    auto program = [&](const char* name) {
        fs::path script = home / name;
        write(script, "#!/bin/sh\ntouch '" + (marks / name).string() + "'\ncat \"$@\"\n");
        fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
        return script.string();
    };
    struct named {
        const char* key;   // the configuration key that names the program
        const char* mark;  // the file the program leaves
    };
    const named rows[] = {
        {"core.fsmonitor", "fsmonitor"},    {"filter.evil.clean", "clean"},        {"filter.evil.smudge", "smudge"},
        {"filter.evil.process", "process"}, {"filter.other.part.clean", "clean2"}, {"diff.external", "external"},
        {"diff.evil.command", "command"},   {"diff.conv.textconv", "textconv"},
    };
    for (const named& r : rows) ASSERT_EQ(git(std::string("config ") + r.key + " '" + program(r.mark) + "'"), "");
    // A required filter makes git fail when the filter cannot run.
    ASSERT_EQ(git("config filter.evil.required true"), "");
    fs::create_directories(root / ".git" / "hooks");
    fs::copy_file(program("hook"), root / ".git" / "hooks" / "post-index-change");
    // The attributes route each file type through a different filter or diff driver from the
    // configuration above.
    write(root / ".gitattributes", "*.txt filter=evil diff=evil\n*.bin diff=conv\n*.md filter=other.part\n");
    write(root / "b.bin", "x\n");
    write(root / "c.md", "y\n");
    ASSERT_EQ(git("add -A"), "");
    ASSERT_EQ(git("commit -q -m attributes"), "");
    // The marks are cleared after setup, so only programs run by the reads below count.
    fs::remove_all(marks);
    fs::create_directories(marks);

    write(root / "a.txt", "changed\n");
    write(root / "b.bin", "changed\n");
    write(root / "c.md", "changed\n");
    const char* reads[] = {
        "rev-parse --abbrev-ref HEAD",
        "status --porcelain -z",
        "diff --no-ext-diff --no-textconv -- 'a.txt'",
        "diff --no-ext-diff --no-textconv -- 'b.bin'",
        "diff --no-ext-diff --no-textconv --cached -- 'c.md'",
    };
    for (const char* args : reads) {
        auto answer = git_body(id, args);
        EXPECT_TRUE(answer) << args << ": " << answer.error();
    }
    // The expected string holds embedded NULs, so its length is given: 9 + 9 + 8 = 26 bytes.
    EXPECT_EQ(git("status --porcelain -z"), std::string(" M a.txt\0 M b.bin\0 M c.md\0", 26));
    // On failure this prints the first mark found.
    EXPECT_TRUE(fs::is_empty(marks)) << fs::begin(fs::directory_iterator(marks))->path();

    // The same reads through a plain shell do run them.
    for (const char* args :
         {"status --porcelain", "diff -- a.txt", "diff --no-ext-diff -- b.bin", "diff -- c.md", "diff --no-ext-diff -- c.md"})
        (void)run_to_end(shell_command(std::string("git ") + args, root));
    // The plain runs must leave these five marks, proving the configuration is live.
    for (const char* mark : {"fsmonitor", "process", "external", "textconv", "clean2"})
        EXPECT_TRUE(fs::exists(marks / mark)) << mark;
}

TEST_F(GitCommand, NamesComeUnquoted) {
    make_repo();
    const std::string names[] = {"caf\u00e9.txt", "say \"hi\".txt", "line\nbreak.txt", "a:1: b.txt"};
    for (const std::string& name : names) write(root / name, "x\n");
    std::string expected;
    // Expected order is git's byte order of the names: "a", "c", "l", "s".
    for (const std::string& name : {names[3], names[0], names[2], names[1]}) expected += "?? " + name + '\0';
    // With -z, names come raw, without quoting.
    EXPECT_EQ(git("status --porcelain -z"), expected);
    // Without -z, names with a newline or a quote are still C-quoted, while the accented name
    // stays unquoted.
    EXPECT_EQ(git("ls-files --others"), "a:1: b.txt\ncaf\u00e9.txt\n\"line\\nbreak.txt\"\n\"say \\\"hi\\\".txt\"\n");
}

// The command as the page calls it: a task on the blocking pool.
class reply_once final : public command_reply {
public:
    // The promise can be set only once, so this reply expects a single send.
    void send(result<ordered_json> answer) override { promise_.set_value(std::move(answer)); }
    result<ordered_json> wait() {
        auto f = promise_.get_future();
        // A 60-second bound makes a lost reply fail the test instead of hanging it.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
        return f.get();
    }

private:
    std::promise<result<ordered_json>> promise_;
};

TEST_F(GitCommand, RunsAsATaskThroughTheDispatcher) {
    make_repo();
    App app;
    test::recording_handle handle;
    auto call = [&](json payload) {
        auto reply = std::make_shared<reply_once>();
        // dispatch_command returning true means the command was accepted; the answer arrives later
        // through reply.
        EXPECT_TRUE(dispatch_command("git", std::move(payload), command_env{app, handle}, reply));
        return reply->wait();
    };
    auto status = call({{"project", id}, {"args", "rev-parse --abbrev-ref HEAD"}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, "main\n");
    auto missing = call({{"project", id}});
    // A missing "args" key fails argument parsing with a text naming the key and the command.
    EXPECT_EQ(missing.error(), "invalid args `args` for command `git`: command git missing required key args");
    auto failed = call({{"project", id}, {"args", "checkout no-such-branch"}});
    // A failing git command answers git's trimmed error stream, with no prefix added.
    EXPECT_EQ(failed.error(), "error: pathspec 'no-such-branch' did not match any file(s) known to git");
}

}  // namespace
}  // namespace kva::workspace_tests
