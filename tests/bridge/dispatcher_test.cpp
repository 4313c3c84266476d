/*
 * Tests the command dispatcher: the name lookup, argument checking and error texts, and where each
 * command body runs. A `fixture` calls `dispatch_from` with a `captured_reply`. The reply counts
 * how often it is answered and hands the first answer to a waiting test. Most cases use the real
 * `command_table()`. The small `test_table` pairs functions that echo, throw or report their
 * thread with `run_on::main` or `run_on::task`. The tool and hub tests hold the command body open
 * until the test releases it, which shows that `dispatch_from` returns before the answer arrives.
 */
#include "bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/app_state.hpp"
#include "core/projects.hpp"
#include "support/recording_handle.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace kva {
namespace {

// Collects the one answer of a call; counts answers to catch a second one.
class captured_reply final : public command_reply {
public:
    // Only the first answer fulfils the promise; later answers just raise the count, so a test can
    // detect a second answer without the promise throwing.
    void send(result<ordered_json> answer) override {
        if (++count_ == 1) promise_.set_value(std::move(answer));
    }
    // Gives a silent command 10 seconds, then returns a `fail("no answer")` result instead of
    // blocking the test forever.
    result<ordered_json> wait() {
        auto f = promise_.get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("no answer");
        return f.get();
    }
    int count() const { return count_; }

private:
    std::promise<result<ordered_json>> promise_;
    std::atomic<int> count_{0};
};

// `app` and `handle` are declared before `env`, so both are built before `env` is constructed from
// them.
struct fixture {
    App app;
    test::recording_handle handle;
    command_env env{app, handle};

    // Dispatches through the real table, or `table` when given.
    std::pair<bool, std::shared_ptr<captured_reply>> call(std::string_view name, json payload,
                                                          std::span<const command> table = command_table()) {
        // The reply is shared with the dispatcher, so it outlives the call when a pool thread
        // answers later.
        auto reply = std::make_shared<captured_reply>();
        // `handled` only says whether the name matched a table entry; the answer itself arrives
        // later through `reply`.
        bool handled = dispatch_from(table, name, std::move(payload), env, reply);
        return {handled, reply};
    }
};

// Matching is exact: a changed case, a trailing space, an empty name or a name of another form is
// not handled, and nothing is sent back.
TEST(Dispatcher, UnknownNamesAreNotHandledAndNotAnswered) {
    fixture f;
    for (const char* name : {"Get_Settings", "get_settings ", "", "plugin:event|listen"}) {
        auto [handled, reply] = f.call(name, json::object());
        EXPECT_FALSE(handled) << name;
        EXPECT_EQ(reply->count(), 0) << name;
    }
    // The not-found text is built separately from dispatching, because dispatch itself sends no
    // answer for an unknown name.
    EXPECT_EQ(command_not_found_text("Get_Settings"), "Command Get_Settings not found");
}

// Arguments are checked before the body runs, so a bad payload is still handled and answered with
// an error, and no settings file appears.
TEST(Dispatcher, ArgumentErrorsNameTheArgumentAndTheCommand) {
    test::temp_home home;
    fixture f;
    // An array payload fails like an empty object, with the missing-key text. Type errors quote
    // the value they got, as in string "true" for a boolean.
    const struct {
        json payload;
        std::string error;
    } cases[] = {
        {json::object(), "invalid args `s` for command `set_settings`: command set_settings missing required key s"},
        {json::array(), "invalid args `s` for command `set_settings`: command set_settings missing required key s"},
        {json{{"s", nullptr}}, "invalid args `s` for command `set_settings`: invalid type: null, expected struct Settings"},
        {json{{"s", {{"gpu", "true"}}}},
         "invalid args `s` for command `set_settings`: invalid type: string \"true\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto [handled, reply] = f.call("set_settings", c.payload);
        EXPECT_TRUE(handled);
        auto answer = reply->wait();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // Checks that the failed calls wrote nothing to disk, so argument errors stop the call before
    // the settings are saved.
    EXPECT_FALSE(std::filesystem::exists(home.data() / "settings.json"));  // nothing written
}

// Reads `a` before `b`, and `KVA_TRY` returns at the first failure, so when both are missing only
// `a` is named.
result<ordered_json> echo_text(const command_args& args, command_env&) {
    std::string a = KVA_TRY(args.text("a"));
    std::string b = KVA_TRY(args.text("b"));
    return ordered_json(a + b);
}
// `boolean` rejects the string "true"; only a JSON boolean passes.
result<ordered_json> take_flag(const command_args& args, command_env&) { return ordered_json(KVA_TRY(args.boolean("dir"))); }
// `value` accepts any JSON type, so a plain string passes through unchanged.
result<ordered_json> take_any(const command_args& args, command_env&) { return ordered_json(KVA_TRY(args.value("args"))); }
// Throws a standard exception from a task body, with quotes in the message to check that they are
// escaped.
result<ordered_json> throw_text(const command_args&, command_env&) { throw std::runtime_error("boom \"x\""); }
// Throws a value that is not a `std::exception`, so no message can be recovered.
result<ordered_json> throw_other(const command_args&, command_env&) { throw 42; }
// Returns a hash of the running thread's id, so the test can compare it with the caller's hash.
result<ordered_json> report_thread(const command_args&, command_env&) {
    return ordered_json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// clang-format off
const command test_table[] = {
    {"echo",        run_on::main, echo_text},
    {"echo_task",   run_on::task, echo_text},
    {"flag",        run_on::main, take_flag},
    {"any",         run_on::main, take_any},
    {"panic",       run_on::task, throw_text},
    {"panic_other", run_on::task, throw_other},
    {"throw_main",  run_on::main, throw_text},
    {"where",       run_on::task, report_thread},
};
// clang-format on

TEST(Dispatcher, ArgumentsAreTakenInOrderAndExtrasIgnored) {
    // Runs every call through `test_table` and waits for its answer.
    fixture f;
    auto answer = [&](std::string_view name, json payload) {
        return f.call(name, std::move(payload), test_table).second->wait();
    };
    // Unknown keys such as `extra` are ignored, and an empty string is a valid text: "x" + ""
    // gives "x".
    EXPECT_EQ(*answer("echo", {{"a", "x"}, {"b", ""}, {"extra", 1}}), "x");
    EXPECT_EQ(answer("echo", json::object()).error(),
              "invalid args `a` for command `echo`: command echo missing required key a");  // first one named
    EXPECT_EQ(answer("echo", {{"a", 1}, {"b", "y"}}).error(),
              "invalid args `a` for command `echo`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(answer("flag", {{"dir", "true"}}).error(),
              "invalid args `dir` for command `flag`: invalid type: string \"true\", expected a boolean");
    // `any` returns a string for `args` unchanged, even though the key's name suggests an object.
    EXPECT_EQ(*answer("any", {{"args", "not an object"}}), "not an object");
    EXPECT_EQ(*answer("echo_task", {{"a", "p"}, {"b", "q"}}), "pq");
    EXPECT_EQ(answer("echo_task", {{"a", "p"}}).error(),
              "invalid args `b` for command `echo_task`: command echo_task missing required key b");
}

// An exception escaping a body becomes an error answer, and the pool keeps serving calls
// afterwards.
TEST(Dispatcher, AFailingBodyAnswersAndTheNextCallWorks) {
    fixture f;
    auto panic = f.call("panic", json::object(), test_table).second->wait();
    ASSERT_FALSE(panic);
    // A task failure names the task and wraps the exception text. For the message boom "x", the
    // inner quotes are escaped inside the outer quotes.
    EXPECT_TRUE(panic.error().starts_with("task ")) << panic.error();
    EXPECT_TRUE(panic.error().ends_with(" panicked with message \"boom \\\"x\\\"\"")) << panic.error();
    // An exception with no message yields a text ending in " panicked", with no message part.
    auto other = f.call("panic_other", json::object(), test_table).second->wait();
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().ends_with(" panicked")) << other.error();
    // A `run_on::main` body that throws is answered with the bare exception message, without the
    // task wrapper.
    auto main_throw = f.call("throw_main", json::object(), test_table).second->wait();
    EXPECT_EQ(main_throw.error(), "boom \"x\"");
    // A normal task call right after the failures still returns "12", so the failures did not
    // break the pool.
    EXPECT_EQ(*f.call("echo_task", {{"a", "1"}, {"b", "2"}}, test_table).second->wait(), "12");
}

// A `run_on::task` body runs on a thread other than the one that called `dispatch_from`.
TEST(Dispatcher, TaskCommandsRunOffTheCallingThread) {
    fixture f;
    auto [handled, reply] = f.call("where", json::object(), test_table);
    EXPECT_TRUE(handled);
    auto answer = reply->wait();
    ASSERT_TRUE(answer);
    // The hashes differ, so `report_thread` ran on another thread.
    EXPECT_NE(answer->get<size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// An agent's command may run for as long as it likes: the call is answered
// from the pool, and the dispatching (UI) thread is free at once.
TEST(Dispatcher, ToolAnswersFromThePool) {
    // The home directory serves as the project root, which is where the test later creates the
    // file `go`.
    test::temp_home home;
    fixture f;
    // `tool` needs a known project id, so the home directory is first registered as a project.
    auto project = add_project(home.path().string());
    ASSERT_TRUE(project) << project.error();
    // Waits up to 5 s for the test's signal: run on the calling thread, the
    // call would only return after it had answered "exit 3".
    const std::string line =
        "i=0; while [ ! -e go ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
        "[ -e go ] || exit 3; echo ran";
    // An empty `cwd` runs the command in the project directory, where the shell loop polls for
    // `go` every 0.01 s, 500 times.
    auto [handled, reply] =
        f.call("tool", {{"project", project->id}, {"name", "run_command"}, {"args", {{"cwd", ""}, {"command", line}}}});
    EXPECT_TRUE(handled);
    // `dispatch_from` has already returned while the command is still waiting for `go`, so the
    // body runs on the pool.
    EXPECT_EQ(reply->count(), 0);  // still running
    // Creating `go` lets the loop end, so the command prints "ran" and exits with status 0.
    std::ofstream(home.path() / "go").close();
    auto answer = reply->wait();
    ASSERT_TRUE(answer) << answer.error();
    // The answer has the exit status on its own line, followed by the command's output.
    EXPECT_EQ(*answer, "exit 0\nran");
    EXPECT_EQ(reply->count(), 1);
}

// A hub that holds its answers holds only the calls: the dispatching (UI)
// thread is free at once, and each answer comes from the pool when the hub
// answers. Run on the calling thread, a call would return only after the
// hub's 10 s hold, already answered.
TEST(Dispatcher, HubCommandsAnswerFromThePool) {
    // Points both hub commands at a local server whose handlers block until the test releases
    // them.
    test::temp_home home;
    test::stand_in_server hub;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    // Blocks every model request until `go` is set, or for 10 s at most. The search path returns a
    // model list; any other path under it returns a file list.
    hub.route("GET", "/api/models*", [released](const test::recorded_request& r) {
        released.wait_for(std::chrono::seconds(10));
        return test::stand_in_reply::json(r.path == "/api/models" ? R"([{"id":"org/m-GGUF","downloads":5,"likes":1}])"
                                                                  : R"([{"type":"file","path":"m.gguf","size":3}])");
    });
    ::setenv("HF_ENDPOINT", hub.url().c_str(), 1);
    // Each case gives a command, its arguments, and a key and value expected in the first element
    // of its answer.
    struct {
        const char* name;
        json args;
        const char* key;
        const char* expected;
    } const cases[] = {
        {"hf_search", {{"q", "m"}}, "id", "org/m-GGUF"},
        {"hf_files", {{"repo", "org/m-GGUF"}}, "path", "m.gguf"},
    };
    // Both calls are dispatched before the server is released, so each must be pending at the same
    // time.
    fixture f;
    std::vector<std::shared_ptr<captured_reply>> replies;
    for (const auto& c : cases) {
        auto [handled, reply] = f.call(c.name, c.args);
        EXPECT_TRUE(handled) << c.name;
        // A count of 0 shows the call returned while the server was still holding its answer.
        EXPECT_EQ(reply->count(), 0) << c.name << " answered before the hub did";
        replies.push_back(reply);
    }
    // Releases every blocked handler at once; the pending answers then arrive from the pool.
    go.set_value();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        auto answer = replies[i]->wait();
        ASSERT_TRUE(answer) << cases[i].name << ": " << answer.error();
        // Checks the first entry of each list, e.g. `id` "org/m-GGUF" for `hf_search`.
        EXPECT_EQ((*answer)[0][cases[i].key], cases[i].expected) << cases[i].name;
    }
    ::unsetenv("HF_ENDPOINT");
}

// Starts in an empty home, so `get_settings` reports the defaults before anything is saved.
TEST(Dispatcher, SettingsCommandsRoundTrip) {
    test::temp_home home;
    fixture f;
    // `get_settings` ignores unknown arguments, so `{"unknown":1}` still succeeds.
    auto initial = f.call("get_settings", {{"unknown", 1}}).second->wait();
    ASSERT_TRUE(initial);
    // The compact form fixes both the default values and the key order of the answer.
    EXPECT_EQ(to_compact(*initial),
              R"({"backend":"native","gpu":true,"gpu_layers":999,"ctx_size":8192,"gateway_port":8383,)"
              R"("hf_token":"","image":"ghcr.io/ggml-org/llama.cpp:server","llama_server":"","system_prompt":""})");
    // A partial `s` object is accepted, and `backend` is stored as given, with no check against
    // known values.
    auto saved = f.call("set_settings", {{"s", {{"gateway_port", 9000}, {"backend", "nope"}}}}).second->wait();
    ASSERT_TRUE(saved);
    // A successful save answers with JSON null.
    EXPECT_TRUE(saved->is_null());
    auto after = f.call("get_settings", json::object()).second->wait();
    // A second `get_settings` reads back the saved values, so the save took effect.
    EXPECT_EQ((*after)["gateway_port"], 9000);
    EXPECT_EQ((*after)["backend"], "nope");
}

}  // namespace
}  // namespace kva
