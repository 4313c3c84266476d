#include "workspace/terminals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/projects.hpp"
#include "support/recording_handle.hpp"
#include "support/text_compare.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

// One terminal's events as texts, "data:<text>" and "exit:<code>" in the
// order they came, with running counts so that a wait asks in constant time.
struct terminal_events {
    std::vector<std::string> all;
    std::size_t exits = 0;
    std::size_t data = 0;        // "term://data" events
    std::size_t data_bytes = 0;  // their texts' total size

    std::vector<std::string> data_only() const {
        std::vector<std::string> out;
        for (const auto& e : all)
            if (e.starts_with("data:")) out.push_back(e);
        return out;
    }
};

// The terminals' events in the process-wide recorder. It is shared with
// every other test, so each terminal's events are picked out by id; each
// recorded event is looked at once, as it comes.
class terminal_log {
public:
    explicit terminal_log(test::recording_handle& recorder) : recorder_(recorder) {}

    // The terminal's events once `done` holds of them (or after a minute,
    // against hangs).
    terminal_events wait_for(const std::string& id, const std::function<bool(const terminal_events&)>& done) {
        recorder_.follow(
            at_, [this](const test::recorded_event& e) { take(e); }, [&] { return done(terminals_[id]); },
            std::chrono::seconds(60));
        return events_of(id);
    }
    // (`take` runs on the waiting thread, under the recorder's lock.)
    // Raw payloads of one terminal's events.
    std::vector<std::string> payloads(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : recorder_.events())
            if (has_id(payload, id)) out.push_back(event + " " + payload.dump());
        return out;
    }

private:
    static bool has_id(const ordered_json& payload, const std::string& id) {
        return payload.is_object() && payload.value("id", "") == id;
    }
    void take(const test::recorded_event& e) {
        if (!e.payload.is_object() || !e.payload.contains("id") || !e.payload["id"].is_string()) return;
        terminal_events& t = terminals_[e.payload["id"].get<std::string>()];
        if (e.name == "term://data") {
            const auto& text = e.payload["text"].get_ref<const std::string&>();
            t.all.push_back("data:" + text);
            ++t.data;
            t.data_bytes += text.size();
        } else if (e.name == "term://exit") {
            t.all.push_back("exit:" + std::to_string(e.payload["code"].get<int>()));
            ++t.exits;
        }
    }
    terminal_events events_of(const std::string& id) { return terminals_[id]; }

    test::recording_handle& recorder_;
    test::recording_handle::cursor at_;
    std::map<std::string, terminal_events> terminals_;
};

auto exits(size_t n) {
    return [n](const terminal_events& t) { return t.exits >= n; };
}
auto any_event = [](const terminal_events& t) { return !t.all.empty(); };

class Terminals : public home_test {
protected:
    void SetUp() override {
        home_test::SetUp();
        log.emplace(test::lasting_recorder());
        root = home / "ws";
        fs::create_directories(root / "sub");
        auto added = add_project(root.string());
        ASSERT_TRUE(added) << added.error();
        project = added->id;
        // Ids unique to this test, as other tests may share the process.
        prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::string term(const char* name) { return prefix + "/" + name; }
    status spawn(const std::string& id, std::string_view cmd, std::string_view cwd = "") {
        return spawn_terminal(test::lasting_recorder(), id, project, cwd, cmd);
    }

    std::optional<terminal_log> log;
    fs::path root;
    std::string project, prefix;
};

TEST_F(Terminals, OutputArrivesOneLinePerEvent) {
    const struct {
        const char* name;
        const char* cmd;
        std::vector<std::string> expected;
    } cases[] = {
        {"partial", "printf 'ab\\ncd'", {"data:ab\n", "data:cd"}},
        {"crlf", "printf 'x\\r\\ny\\r\\n'", {"data:x\r\n", "data:y\r\n"}},
        {"lone_cr", "printf 'a\\rb\\n'", {"data:a\rb\n"}},
        {"not_utf8", "printf 'a\\377b\\n'", {"data:a\ufffdb\n"}},
        {"nothing", "true", {}},
        {"long", "head -c 20000 /dev/zero | tr '\\0' z; echo", {"data:" + std::string(20000, 'z') + "\n"}},
        {"folder", "pwd", {"data:" + (root / "sub").string() + "\n"}},
    };
    for (const auto& c : cases) {
        std::string id = term(c.name);
        ASSERT_TRUE(spawn(id, c.cmd, std::string(c.name) == "folder" ? "sub" : ""));
        auto events = log->wait_for(id, exits(1));
        ASSERT_EQ(events.exits, 1u) << c.name;
        // The exit is reported after the command's last line.
        EXPECT_EQ(events.data_only(), c.expected) << c.name;
        EXPECT_EQ(events.all.back(), "exit:0") << c.name;
    }
}

TEST_F(Terminals, AnOutputPipeKeptOpenDelaysTheExitOnlyALittle) {
    // The background sleep holds the output pipe after the command has ended.
    // The exit waits a second for the output; a wait for the sleep would take
    // half a minute. (Wall time on both sides, so no sanitizer scale.)
    std::string id = term("held");
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(spawn(id, "sleep 30 & echo x"));
    auto events = log->wait_for(id, exits(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(events.all, (std::vector<std::string>{"data:x\n", "exit:0"}));
}

TEST_F(Terminals, EventPayloadsAndExitCodes) {
    std::string id = term("t");
    ASSERT_TRUE(spawn(id, "echo out; echo err >&2; exit 5"));
    auto events = log->wait_for(id, [](const terminal_events& t) { return t.exits == 1 && t.data == 2; });
    auto lines = events.data_only();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"data:err\n", "data:out\n"}));
    auto payloads = log->payloads(id);
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), "term://exit {\"code\":5,\"id\":\"" + id + "\"}"), payloads.end());
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), "term://data {\"id\":\"" + id + "\",\"text\":\"out\\n\"}"),
              payloads.end());

    std::string killed = term("signal");
    ASSERT_TRUE(spawn(killed, "kill -TERM $$"));
    EXPECT_EQ(log->wait_for(killed, exits(1)).all, std::vector<std::string>{"exit:" + std::to_string(128 + SIGTERM)});
}

TEST_F(Terminals, InputReachesTheCommandAndEndsWithIt) {
    std::string id = term("cat");
    ASSERT_TRUE(spawn(id, "cat"));
    ASSERT_TRUE(terminal_input(id, ""));  // writes nothing
    ASSERT_TRUE(terminal_input(id, "hel"));
    ASSERT_TRUE(terminal_input(id, "lo\n"));
    EXPECT_EQ(log->wait_for(id, any_event).all, std::vector<std::string>{"data:hello\n"});
    ASSERT_TRUE(terminal_input(id, "no feed"));
    ASSERT_TRUE(kill_terminal(id));
    auto events = log->wait_for(id, exits(1)).all;
    EXPECT_NE(std::find(events.begin(), events.end(), "exit:" + std::to_string(128 + SIGKILL)), events.end());
    // After the end (or the kill) the id is gone.
    EXPECT_EQ(terminal_input(id, "x").error(), "no such terminal");
    EXPECT_TRUE(kill_terminal(id));  // nothing to do

    std::string ended = term("ended");
    ASSERT_TRUE(spawn(ended, "true"));
    log->wait_for(ended, exits(1));
    EXPECT_EQ(terminal_input(ended, "x").error(), "no such terminal");
    EXPECT_EQ(terminal_input(term("never"), "x").error(), "no such terminal");
}

TEST_F(Terminals, InputToAClosedInputIsAnErrorNotASignal) {
    std::string id = term("closed");
    ASSERT_TRUE(spawn(id, "exec 0<&-; echo ready; exec sleep 1000"));
    log->wait_for(id, any_event);
    auto written = terminal_input(id, "x\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
    ASSERT_TRUE(kill_terminal(id));
    log->wait_for(id, exits(1));
}

TEST_F(Terminals, InputNeverBlocksAndKeepsItsOrder) {
    // A command that does not read: a megabyte of input is accepted at once.
    std::string idle = term("idle");
    ASSERT_TRUE(spawn(idle, "exec sleep 1000"));
    ASSERT_TRUE(terminal_input(idle, std::string(1 << 20, 'x')));
    ASSERT_TRUE(terminal_input(idle, "more"));
    ASSERT_TRUE(kill_terminal(idle));
    EXPECT_EQ(log->wait_for(idle, exits(1)).all, std::vector<std::string>{"exit:137"});

    // A reading command gets every byte, in order, across many writes.
    std::string reader = term("reader");
    ASSERT_TRUE(spawn(reader, "cat"));
    std::string sent;
    for (int part = 0; part < 5; ++part) {
        std::string chunk;
        for (int i = 0; i < 20000; ++i) chunk += std::to_string(part) + ":" + std::to_string(i) + "\n";
        ASSERT_TRUE(terminal_input(reader, chunk));
        sent += chunk;
    }
    // Waited for by size: a lost or merged line must not turn into a hang.
    auto events = log->wait_for(reader, [&](const terminal_events& t) { return t.data_bytes >= sent.size() || t.exits > 0; });
    std::string received;
    for (auto& e : events.all)
        if (e.starts_with("data:")) received += e.substr(5);
    EXPECT_TRUE(test::same_text(received, sent));
    EXPECT_EQ(events.data, 100000u) << "one event per line";
    ASSERT_TRUE(kill_terminal(reader));
    log->wait_for(reader, exits(1));
}

// /proc shows a process as gone, or as a zombie waiting for its parent.
bool process_ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(Terminals, KillEndsTheWholeProcessGroup) {
    std::string id = term("tree");
    ASSERT_TRUE(spawn(id, "sleep 1000 & echo $!; wait"));
    auto events = log->wait_for(id, any_event).all;
    ASSERT_EQ(events.size(), 1u);
    std::string grandchild = events[0].substr(5, events[0].size() - 6);
    ASSERT_FALSE(process_ended(grandchild));
    ASSERT_TRUE(kill_terminal(id));
    EXPECT_EQ(log->wait_for(id, exits(1)).all.back(), "exit:137");
    // The signal reaches the background sleep too (it ends as soon as it is delivered).
    for (int i = 0; i < 6000 && !process_ended(grandchild); ++i) ::usleep(10000);
    EXPECT_TRUE(process_ended(grandchild)) << grandchild;
}

TEST_F(Terminals, AReusedIdBelongsToTheNewestCommand) {
    std::string id = term("reused");
    // The first command waits for input; replacing it closes its input, so it ends.
    ASSERT_TRUE(spawn(id, "read line; echo \"old:$line\"; exit 7"));
    ASSERT_TRUE(spawn(id, "cat"));
    // (its exit may be reported before its last line)
    auto events = log->wait_for(id, [](const terminal_events& t) { return t.all.size() >= 2; }).all;
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"data:old:\n", "exit:7"}));
    // The old command's exit left the new command's entry in place.
    ASSERT_TRUE(terminal_input(id, "new\n"));
    events = log->wait_for(id, [](const terminal_events& t) { return t.all.size() >= 3; }).all;
    EXPECT_EQ(events.back(), "data:new\n");
    ASSERT_TRUE(kill_terminal(id));
    EXPECT_EQ(log->wait_for(id, exits(2)).all.back(), "exit:137");
}

TEST_F(Terminals, ReplacedCommandRunsOnUntilItEnds) {
    std::string id = term("twice");
    ASSERT_TRUE(spawn(id, "exec 0<&-; echo $$; exec sleep 1000"));  // does not end on a closed input
    auto first = log->wait_for(id, any_event).all;
    ASSERT_EQ(first.size(), 1u);
    pid_t first_pid = std::stoi(first[0].substr(5));
    ASSERT_TRUE(spawn(id, "echo second; cat"));
    auto events = log->wait_for(id, [](const terminal_events& t) { return t.all.size() >= 2; }).all;
    EXPECT_EQ(events.back(), "data:second\n");
    ASSERT_TRUE(kill_terminal(id));  // the newest command only
    EXPECT_EQ(log->wait_for(id, exits(1)).all.back(), "exit:137");
    EXPECT_EQ(terminal_input(id, "x").error(), "no such terminal");
    EXPECT_FALSE(process_ended(std::to_string(first_pid)));
    // The first command still runs; its own exit is reported under the same id.
    ASSERT_EQ(::kill(-first_pid, SIGKILL), 0);
    EXPECT_EQ(log->wait_for(id, exits(2)).exits, 2u);
}

TEST_F(Terminals, SpawnRefusals) {
    EXPECT_EQ(spawn(term("out"), "true", "..").error(), "path escapes the project folder");
    EXPECT_EQ(spawn_terminal(test::lasting_recorder(), term("p"), "0000000000000000", "", "true").error(), "unknown project");
    EXPECT_EQ(spawn(term("missing"), "true", "missing").error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(log->payloads(term("out")).empty());
    EXPECT_TRUE(log->payloads(term("missing")).empty());
}

TEST_F(Terminals, CommandsTakeTheirArguments) {
    auto spawned = call(term_spawn_command, "term_spawn", {{"id", term("c")}, {"project", project}, {"cwd", ""}, {"cmd", "cat"}});
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_TRUE(spawned->is_null());
    EXPECT_EQ(call(term_input_command, "term_input", {{"id", term("c")}}).error(),
              "invalid args `text` for command `term_input`: command term_input missing required key text");
    EXPECT_TRUE(call(term_input_command, "term_input", {{"id", term("c")}, {"text", "hi\n"}})->is_null());
    log->wait_for(term("c"), any_event);
    EXPECT_TRUE(call(term_kill_command, "term_kill", {{"id", term("c")}})->is_null());
    EXPECT_EQ(log->wait_for(term("c"), exits(1)).all, (std::vector<std::string>{"data:hi\n", "exit:137"}));
    EXPECT_EQ(call(term_spawn_command, "term_spawn", {{"id", term("d")}, {"project", project}, {"cmd", "true"}}).error(),
              "invalid args `cwd` for command `term_spawn`: command term_spawn missing required key cwd");
}

}  // namespace
}  // namespace kva::workspace_tests
