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
        ASSERT_TRUE(git_body(id, "init -q -b main")) << git("init -q -b main");
        write(root / "a.txt", "one\n");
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
    EXPECT_EQ(git("status --porcelain"), " M a.txt\n?? \"new file.txt\"\n");
    EXPECT_EQ(git("log --format=%an:%s"), "Test Person:first\n");
    // The arguments go to the shell as they stand: quoting and operators work.
    EXPECT_EQ(git("diff --stat -- 'a.txt' | tail -n 1"), " 1 file changed, 1 insertion(+), 1 deletion(-)\n");
}

TEST_F(GitCommand, FailuresAnswerTheTrimmedErrorStream) {
    EXPECT_TRUE(git("status --porcelain").starts_with("error: fatal: not a git repository")) << git("status");
    EXPECT_FALSE(git("status").ends_with("\n"));
    make_repo();
    write(root / "a.txt", "changed\n");
    EXPECT_EQ(git("diff --quiet"), "error: ");  // fails without a word
    EXPECT_EQ(git("no-such-subcommand"),
              "error: git: 'no-such-subcommand' is not a git command. See 'git --help'.");
    EXPECT_EQ(git_body("0000000000000000", "status").error(), "unknown project");
}

TEST_F(GitCommand, GitMissingFromThePath) {
    std::string saved = ::getenv("PATH");
    ::setenv("PATH", home.c_str(), 1);
    std::string answer = git("status");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(answer, "error: /bin/sh: 1: git: not found");
}

TEST_F(GitCommand, OutputIsDecodedLossilyAndBothStreamsDrained) {
    make_repo();
    EXPECT_EQ(git("--version >/dev/null; printf 'a\\377b\\n'"), "a\ufffdb\n");
    // A megabyte on the error stream before any output must not stall the run.
    std::string big = git("--version >/dev/null; head -c 1048576 /dev/zero >&2; echo done");
    EXPECT_EQ(big, "done\n");
    std::string failed = git("--version >/dev/null; head -c 300000 /dev/zero | tr '\\0' x >&2; exit 1");
    EXPECT_EQ(failed.size(), std::string("error: ").size() + 300000);
}

// The command as the page calls it: a task on the blocking pool.
class reply_once final : public command_reply {
public:
    void send(result<ordered_json> answer) override { promise_.set_value(std::move(answer)); }
    result<ordered_json> wait() {
        auto f = promise_.get_future();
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
        EXPECT_TRUE(dispatch_command("git", std::move(payload), command_env{app, handle}, reply));
        return reply->wait();
    };
    auto status = call({{"project", id}, {"args", "rev-parse --abbrev-ref HEAD"}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, "main\n");
    auto missing = call({{"project", id}});
    EXPECT_EQ(missing.error(), "invalid args `args` for command `git`: command git missing required key args");
    auto failed = call({{"project", id}, {"args", "checkout no-such-branch"}});
    EXPECT_EQ(failed.error(), "error: pathspec 'no-such-branch' did not match any file(s) known to git");
}

}  // namespace
}  // namespace kva::workspace_tests
