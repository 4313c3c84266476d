// The gateway in front of the real llama-server on the tiny test model,
// reached by curl as any client on the machine would.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "core/json.hpp"
#include "gateway/gateway_test_support.hpp"
#include "gateway/gateway.hpp"
#include "models/model_servers.hpp"
#include "models/model_test_support.hpp"
#include "platform/process.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary home holding the tiny test model, settings that point at the test
// llama-server, and a gateway on a port the system picks, whose model servers come from the table
// the tests also inspect.
class GatewayWithLlamaServer : public ::testing::Test {
protected:
    test::temp_home home;
    // The gateway and the tests share this table: tests read running_models, port_of and
    // waiting_callers from it, and TearDown stops whatever servers it still holds.
    std::shared_ptr<running_model_table> table = std::make_shared<running_model_table>();
    std::unique_ptr<gateway> gw;

    void SetUp() override {
        KVA_REQUIRE_LLAMA_TOOLS();
        fs::create_directories(home.models() / "org/tiny-repo");
        // The path under the models folder becomes the model's id, which the listing checks as
        // "org/tiny-repo/tiny.gguf".
        fs::create_symlink(test::test_tiny_model(), home.models() / "org/tiny-repo/tiny.gguf");
        test::save_test_settings([](Settings& s) {
            s.llama_server = test::test_llama_server();
            s.gpu = false;
            s.ctx_size = 2048;
        });
        auto g = gateway::start(model_servers_for_gateway(table), {.port = 0});
        ASSERT_TRUE(g) << g.error();
        gw = std::move(*g);
    }
    // The gateway is destroyed before the servers are stopped, so no request it serves can start a
    // model after the table has been emptied.
    void TearDown() override {
        gw.reset();
        stop_all_model_servers(*table);
    }

    // The gateway was started with port 0, so the port it actually got has to be asked of it.
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(gw->port()) + std::string(path); }

    // curl's output (status line and headers included with -i).
    std::string curl(std::vector<std::string> args) {
        child_launch launch;
        // -sS hides progress but keeps errors for the failure message, --no-buffer lets streamed
        // events through as they come, and --max-time keeps a stuck server from hanging the test.
        launch.argv = {"curl", "-sS", "--no-buffer", "--max-time", "120"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        auto run = run_to_end(launch);
        // A launch failure or a nonzero exit fails the test but still returns, an empty string
        // when curl could not run at all.
        EXPECT_TRUE(run) << run.error();
        if (!run) return {};
        EXPECT_EQ(run->code, 0) << run->output.err;
        return run->output.out;
    }
    std::string post(std::string_view path, const std::string& body) {
        // -i puts the status line and headers in the output, which the tests check with
        // starts_with("HTTP/1.1 200"); --data-binary sends the body unchanged.
        return curl({"-i", "-H", "content-type: application/json", "--data-binary", body, url(path)});
    }
    // Without -i the output is the JSON body alone, so it can be parsed whole.
    json models() { return json::parse(curl({url("/v1/models")})); }
};

// The "data:" payloads of an event stream, in order.
std::vector<json> events_of(const std::string& text) {
    std::vector<json> events;
    std::size_t at = 0;
    // An event is found by the newline before "data: ", which the header block in front of it
    // supplies; the 7 skipped characters are that prefix, so for "\ndata: {\"x\":1}\n" the payload
    // is {"x":1}, and a last line without a newline runs to the end of the text.
    while ((at = text.find("\ndata: ", at)) != std::string::npos) {
        at += 7;
        std::string payload = text.substr(at, text.find('\n', at) - at);
        // The closing "[DONE]" is not JSON, so it is left out.
        if (payload != "[DONE]") events.push_back(json::parse(payload));
    }
    return events;
}

TEST_F(GatewayWithLlamaServer, AStreamedChatStartsTheModelOnDemandAndStreamsItsAnswer) {
    auto listed = models();
    ASSERT_EQ(listed["data"].size(), 1u);
    EXPECT_EQ(listed["data"][0]["id"], "org/tiny-repo/tiny.gguf");
    // The model is listed before any request but not yet running; the chat below must start it.
    EXPECT_EQ(listed["data"][0]["loaded"], false);

    std::string out = post("/v1/chat/completions", R"({"model":"tiny","stream":true,"max_tokens":12,)"
                                                   R"("messages":[{"role":"user","content":"Say something."}]})");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
    EXPECT_NE(test::lower(out).find("content-type: text/event-stream\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\ndata: [DONE]"), std::string::npos) << out;
    auto events = events_of(out);
    ASSERT_GE(events.size(), 2u);
    std::string text;
    // Only deltas carrying string content count; a delta with just a role or a finish reason adds
    // nothing.
    for (const auto& e : events)
        if (e["choices"].size() == 1 && e["choices"][0]["delta"].contains("content") &&
            e["choices"][0]["delta"]["content"].is_string())
            text += e["choices"][0]["delta"]["content"].get<std::string>();
    EXPECT_FALSE(text.empty()) << out;

    EXPECT_EQ(models()["data"][0]["loaded"], true);
    EXPECT_EQ(running_models(*table).size(), 1u);
}

TEST_F(GatewayWithLlamaServer, RequestsArrivingWhileTheModelStartsWaitForThatOneStart) {
    const std::string body = R"({"model":"tiny","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})";
    std::vector<std::future<std::string>> answers;
    // Four chats sent at once: a single running model afterwards shows that they all used one
    // start.
    for (int i = 0; i < 4; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return post("/v1/chat/completions", body); }));
    for (auto& a : answers) {
        std::string out = a.get();
        EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
        EXPECT_NE(out.find("\"chat.completion\""), std::string::npos) << out;
    }
    EXPECT_EQ(running_models(*table).size(), 1u);
}

TEST_F(GatewayWithLlamaServer, ToolCallDeltasPassThrough) {
    // The full id and a query string the gateway must pass by, with a fixed seed and a required
    // tool so the tiny model emits a tool call.
    std::string out =
        post("/v1/chat/completions?ignored=1",
             R"({"model":"org/tiny-repo/tiny.gguf","stream":true,"max_tokens":200,"seed":7,"tool_choice":"required",)"
             R"("tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object",)"
             R"("properties":{"path":{"type":"string"}},"required":["path"]}}}],)"
             R"("messages":[{"role":"user","content":"Read a file."}]})");
    bool named = false;
    for (const auto& e : events_of(out)) {
        if (e["choices"].empty()) continue;
        const auto& delta = e["choices"][0]["delta"];
        if (delta.contains("tool_calls") && delta["tool_calls"][0]["function"].value("name", "") == "read_file") named = true;
    }
    EXPECT_TRUE(named) << out;
}

TEST_F(GatewayWithLlamaServer, TheModelServersErrorsPassThroughWithTheirStatus) {
    std::string out = post("/v1/chat/completions", R"({"model":"tiny.gguf","messages":"not a list"})");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 4") || out.starts_with("HTTP/1.1 5")) << out;
    EXPECT_NE(test::lower(out).find("content-type: application/json\r\n"), std::string::npos) << out;
    // The JSON body begins after the blank line that ends the headers.
    auto body = json::parse(out.substr(out.find("\r\n\r\n") + 4));
    EXPECT_TRUE(body.contains("error")) << out;
}

// A chat sent right after the user pressed Start in the Models pane, while
// the server still loads, waits for that start and gets the model's answer
// (not the server's 503 "Loading model", nor a refused connection).
TEST_F(GatewayWithLlamaServer, AChatSentWhileTheModelsPaneStartsTheModelGetsTheModelsAnswer) {
    fs::path go = home.path() / "go", starts = home.path() / "starts";
    // The wrapper records each start in `starts` and holds the real server until the file `go`
    // exists, so the start stays pending as long as the test needs.
    fs::path program = test::wrapped_server(home.path() / "bin/held-llama-server", starts, "'" + test::test_llama_server() + "'",
                                            test::hold_until(go));
    test::save_test_settings([&](Settings& s) {
        s.llama_server = program.string();
        s.ctx_size = 2048;
    });
    const std::string id = "org/tiny-repo/tiny.gguf";
    auto pane_start = std::async(std::launch::async, [&] { return start_model_server(*table, id); });
    // Once the table has a port for the id, the pane's start is under way, and the chat sent next
    // meets it unfinished.
    ASSERT_TRUE(test::eventually([&] { return table->port_of(id).has_value(); }));
    auto chat = std::async(std::launch::async, [&] {
        return post("/v1/chat/completions", R"({"model":"tiny","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})");
    });
    // One waiting caller means the chat joined the pane's start instead of starting its own or
    // getting an error.
    bool waits = test::eventually([&] { return table->waiting_callers(id) == 1; });
    // Releasing the held server lets both futures finish, so the failure shows what each met
    // instead of hanging.
    if (!waits) test::write_file(go, "");  // so that both calls end and say what they met
    if (!waits) {
        auto started = pane_start.get();
        FAIL() << "the chat did not wait for the pane's start; the start: "
               << (started ? "port " + std::to_string(*started) : started.error()) << "; the chat's answer: " << chat.get();
    }

    test::write_file(go, "");
    auto port = pane_start.get();
    ASSERT_TRUE(port) << port.error();
    std::string out = chat.get();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
    EXPECT_NE(out.find("\"chat.completion\""), std::string::npos) << out;
    // One recorded start proves the chat did not launch a second server.
    EXPECT_EQ(test::recorded_starts_in(starts).size(), 1u);
}

// A model server that dies (killed, crashed) is dropped: the model shows as
// not loaded, and the next request starts it again instead of a 502.
TEST_F(GatewayWithLlamaServer, AModelServerThatDiedIsStartedAgainByTheNextRequest) {
    fs::path starts = home.path() / "starts";
    fs::path program =
        test::wrapped_server(home.path() / "bin/recording-llama-server", starts, "'" + test::test_llama_server() + "'");
    test::save_test_settings([&](Settings& s) {
        s.llama_server = program.string();
        s.ctx_size = 2048;
    });
    const std::string chat = R"({"model":"tiny","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})";
    EXPECT_TRUE(post("/v1/chat/completions", chat).starts_with("HTTP/1.1 200"));
    // The most recent recorded start gives the pid of the running server to kill.
    pid_t pid = test::recorded_starts_in(starts).back().first;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waiting for the zombie ensures the process is dead before the listing is checked, while
    // reaping it is left to the program.
    ASSERT_TRUE(test::eventually([&] { return test::is_zombie(pid); }));

    EXPECT_EQ(models()["data"][0]["loaded"], false);
    // After the listing the process is gone entirely, so the dead server was reaped, not just
    // dropped from the table.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // reaped
    std::string out = post("/v1/chat/completions", chat);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
    // A second recorded start shows the request restarted the model rather than failing on the
    // dead one.
    EXPECT_EQ(test::recorded_starts_in(starts).size(), 2u);
    EXPECT_EQ(models()["data"][0]["loaded"], true);
}

}  // namespace
}  // namespace kva
