#include "models/model_servers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "bridge/commands.hpp"
#include "core/http_client.hpp"
#include "models/model_library.hpp"
#include "models/model_test_support.hpp"
#include "support/recording_handle.hpp"

namespace kva {
namespace {

using namespace std::chrono_literals;
using test::temp_home;
using test::write_file;
using test::write_script;
namespace fs = std::filesystem;

// ---- pure parts: names and argument lists ----

TEST(ModelServerArgs, ContainerNamesKeepLettersAndDigitsAndTheLast48) {
    // In the long cases only the final 48 characters of the dashed name are kept: "0123456789/"+40
    // b+".gguf" is 56 characters, and dropping 8 leaves "89-"+40 b+"-gguf". Likewise 47
    // c+"/d.gguf" is 54 characters and keeps 41 c+"-d-gguf".
    struct {
        std::string id;
        std::string name;
    } cases[] = {
        {"org/repo/model.Q4_K_M.gguf", "kva-org-repo-model-Q4-K-M-gguf"},
        {"m.gguf", "kva-m-gguf"},
        {"caf\xC3\xA9/\xE6\xA8\xA1\xE5\x9E\x8B.gguf", "kva-caf-----gguf"},  // one "-" per character
        {std::string(60, 'a'), "kva-" + std::string(48, 'a')},
        {"0123456789/" + std::string(40, 'b') + ".gguf", "kva-89-" + std::string(40, 'b') + "-gguf"},
        {std::string(47, 'c') + "/d.gguf", "kva-" + std::string(41, 'c') + "-d-gguf"},
    };
    for (const auto& c : cases) EXPECT_EQ(container_name_for(c.id), c.name) << c.id;
}

// Index 9 is the "-ngl" value: it is "0" whenever gpu is off, whatever gpu_layers says, and
// gpu_layers is passed through unchanged when gpu is on, even -1.
TEST(ModelServerArgs, NativeArgumentsAreTheTwelveInOrder) {
    Settings s = default_settings();
    s.ctx_size = 4096;
    s.gpu_layers = 999;
    struct {
        bool gpu;
        const char* layers;
    } cases[] = {{false, "0"}, {true, "999"}};
    for (const auto& c : cases) {
        s.gpu = c.gpu;
        std::vector<std::string> expected = {
            "-m",      "/d/models/o/m.gguf", "--host", "127.0.0.1", "--port", "41234", "-c", "4096", "-ngl", c.layers, "--alias",
            "o/m.gguf"};
        EXPECT_EQ(native_server_args("/d/models/o/m.gguf", 41234, s, "o/m.gguf"), expected);
    }
    s.gpu = true;
    s.gpu_layers = -1;
    EXPECT_EQ(native_server_args("/m", 1, s, "m")[9], "-1");
}

TEST(ModelServerArgs, ContainerRunArgumentsWithAndWithoutGpu) {
    Settings s = default_settings();
    s.image = "registry.example/llama:server";
    s.ctx_size = 2048;
    s.gpu_layers = 999;
    // These eleven engine options come before any gpu options, and the image and server arguments
    // follow them.
    const std::vector<std::string> head = {"run",
                                           "-d",
                                           "--rm",
                                           "--name",
                                           "kva-o-m-gguf",
                                           "-p",
                                           "127.0.0.1:40000:8080",
                                           "-v",
                                           "/home/u/.kalvoren-agent/models:/models:ro",
                                           "--security-opt",
                                           "no-new-privileges"};
    auto tail = [&](const char* layers) {
        return std::vector<std::string>{s.image, "-m",   "/models/o/m.gguf", "--host",  "0.0.0.0", "--port", "8080", "-c", "2048",
                                        "-ngl",  layers, "--alias",          "o/m.gguf"};
    };
    struct {
        const char* engine;
        bool gpu;
        std::vector<std::string> gpu_args;
        const char* layers;
    } cases[] = {
        {"docker", false, {}, "0"},
        {"podman", false, {}, "0"},
        {"docker", true, {"--gpus", "all"}, "999"},
        {"podman", true, {"--device", "nvidia.com/gpu=all"}, "999"},
    };
    for (const auto& c : cases) {
        s.gpu = c.gpu;
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), c.gpu_args.begin(), c.gpu_args.end());
        auto rest = tail(c.layers);
        expected.insert(expected.end(), rest.begin(), rest.end());
        auto args = container_run_args(c.engine, "kva-o-m-gguf", 40000, "/home/u/.kalvoren-agent/models", s, "o/m.gguf");
        EXPECT_EQ(args, expected) << c.engine << " gpu=" << c.gpu;
        // 11 head arguments plus 13 tail arguments make 24, and the two gpu arguments of either
        // engine make 26.
        EXPECT_EQ(args.size(), c.gpu ? 26u : 24u);
    }
}

// ---- the table ----

TEST(RunningModelTable, TakeWithAStartNumberRemovesOnlyThatStartsEntry) {
    // Each insert returns its own start number, and a take that names a start number only removes
    // the entry that start put in.
    running_model_table table;
    auto first = table.insert("m", RunningModel{std::string("c1"), "docker", 1000, 0});
    auto second = table.insert("m", RunningModel{std::string("c2"), "docker", 2000, 0});
    EXPECT_NE(first, second);
    // The second insert replaced the first under the same id, so the first start's number no
    // longer matches and the entry stays.
    EXPECT_FALSE(table.take("m", first));  // replaced meanwhile: not this start's entry
    EXPECT_EQ(table.port_of("m"), 2000);
    auto taken = table.take("m", second);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<std::string>(taken->process), "c2");
    EXPECT_FALSE(table.port_of("m"));
    // A take without a start number on an id that is absent yields nothing.
    EXPECT_FALSE(table.take("m"));
}

TEST(RunningModelTable, RunningAnswersIdPortBackendInThisOrder) {
    temp_home home;
    // The App shares this table, so the command reads the entry inserted here.
    App app{std::make_shared<running_model_table>()};
    write_file(home.models() / "o/m.gguf", "gguf");  // a server whose file is gone is stopped
    app.models->insert("o/m.gguf", RunningModel{std::string("kva-o-m-gguf"), "podman", 40001, 0});
    test::recording_handle handle;
    command_env env{app, handle};
    json payload = json::object();
    auto answer = running_command(command_args("running", payload), env);
    ASSERT_TRUE(answer);
    EXPECT_EQ(to_compact(*answer), R"([{"id":"o/m.gguf","port":40001,"backend":"podman"}])");
}

// ---- starting and stopping ----

bool healthy(std::uint16_t port) {
    // True when the request to /health yields a value within two seconds, which a stopped or
    // never-started server does not give.
    http_request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.timeout = 2s;
    return http_agent().send(request).has_value();
}

// kill with signal 0 still succeeds on a zombie, so this is true only once the process has been
// reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Splits on '\n' and drops any text after the last newline, so a recorded file must end each line.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = test::read_file(file), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

class ModelServers : public ::testing::Test {
protected:
    // Each test gets its own table, so entries never carry over between tests.
    void SetUp() override { table = std::make_shared<running_model_table>(); }
    // Stops whatever a test left running, so no server or container process outlives its test.
    void TearDown() override { stop_all_model_servers(*table); }

    // A model in the models folder under `id`: the tiny model when the
    // tooling made it, else a stand-in file for tests that never load it.
    void put_model(const std::string& id) {
        // Nested ids need their parent folders before the file or link can be made.
        fs::create_directories((home.models() / id).parent_path());
        if (test::test_tiny_model().empty()) write_file(home.models() / id, "GGUF");
        else fs::create_symlink(test::test_tiny_model(), home.models() / id);
    }

    fs::path starts_dir() { return home.path() / "starts"; }

    // A program that records its arguments (one file per start) and then
    // becomes the real llama-server.
    fs::path recording_server(const std::string& prelude = "") {
        // The real server path is quoted for the shell line that the wrapper script runs.
        return test::wrapped_server(home.path() / "bin/recording-llama-server", starts_dir(),
                                    "'" + test::test_llama_server() + "'", prelude);
    }
    // The same around the stand-in llama-server with `options`.
    fs::path stand_in_server(const std::string& options = "") {
        return test::wrapped_server(home.path() / "bin/stand-in-llama-server", starts_dir(),
                                    test::stand_in_llama_server(options));
    }
    std::vector<fs::path> recorded_starts() {
        std::vector<fs::path> out;
        for (auto& [pid, file] : test::recorded_starts_in(starts_dir())) out.push_back(file);
        return out;
    }
    // Takes the pid of the final recorded start, so it depends on the order recorded_starts_in
    // returns.
    pid_t last_start_pid() { return test::recorded_starts_in(starts_dir()).back().first; }

    // A server that never answers: it writes its pid and sleeps.
    fs::path silent_server() {
        // exec keeps the shell's pid, so silent.pid names the sleeping process that the start
        // spawned.
        return write_script(home.path() / "bin/silent-server",
                            "#!/bin/sh\necho $$ > '" + (home.path() / "silent.pid").string() + "'\nexec sleep 600\n");
    }

    temp_home home;
    std::shared_ptr<running_model_table> table;
};

// The name /proc gives a descriptor of the pipe that `fd` belongs to.
std::string pipe_mark(int fd) {
    // Two descriptors of one pipe share its inode, which is the number /proc shows in their link
    // targets.
    struct stat st {};
    ::fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Whether the process `pid` holds a descriptor named `mark`.
bool holds_descriptor(pid_t pid, const std::string& mark) {
    // The error_code overloads make a missing /proc entry end the loop and answer false instead of
    // throwing.
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(entry.path(), ec).string() == mark) return true;
    return false;
}

TEST_F(ModelServers, RefusedIdsAndMissingFilesLeaveTheTableAsItWas) {
    // "/bin/true" is set so that an id wrongly accepted would run something harmless.
    test::save_test_settings([](Settings& s) { s.llama_server = "/bin/true"; });
    EXPECT_EQ(start_model_server(*table, "../x.gguf").error(), "bad model id");
    EXPECT_EQ(start_model_server(*table, "o/absent.gguf").error(), "model not downloaded: o/absent.gguf");
    fs::create_directories(home.models());
    // A link to nothing counts as a model that is not downloaded, just like a missing file.
    fs::create_symlink(home.path() / "nowhere.gguf", home.models() / "dangling.gguf");
    EXPECT_EQ(start_model_server(*table, "dangling.gguf").error(), "model not downloaded: dangling.gguf");
    EXPECT_TRUE(running_models(*table).empty());
}

TEST_F(ModelServers, NativeStartRunsLlamaServerWithTheExactArgumentsUntilStopped) {
    KVA_REQUIRE_LLAMA_TOOLS();
    put_model("org/repo/tiny.gguf");
    fs::path program = recording_server();
    test::save_test_settings([&](Settings& s) {
        s.llama_server = program.string();
        s.gpu = false;  // with 999 layers configured: "-ngl" "0"
        s.ctx_size = 2048;
    });

    int fds[2];
    // A plain pipe() leaves both ends open across exec, so a child only lacks them if the start
    // closes extra descriptors itself.
    ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec
    std::string inheritable = pipe_mark(fds[0]);
    ASSERT_TRUE(holds_descriptor(::getpid(), inheritable));
    // Both pipe ends are closed right after the start, so only a descriptor the child inherited at
    // spawn could still be found.
    auto port = start_model_server(*table, "org/repo/tiny.gguf");
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(port) << port.error();
    EXPECT_TRUE(healthy(*port));
    EXPECT_EQ(running_models(*table), (std::vector<RunningModelInfo>{{"org/repo/tiny.gguf", "native", *port}}));

    auto starts = recorded_starts();
    ASSERT_EQ(starts.size(), 1u);
    std::vector<std::string> expected = {"-m",      (home.models() / "org/repo/tiny.gguf").string(),
                                         "--host",  "127.0.0.1",
                                         "--port",  std::to_string(*port),
                                         "-c",      "2048",
                                         "-ngl",    "0",
                                         "--alias", "org/repo/tiny.gguf"};
    EXPECT_EQ(lines_of(starts[0]), expected);
    // The wrapper names each start file after its pid, so the extension without its dot is the
    // server's pid.
    pid_t pid = std::stoi(starts[0].extension().string().substr(1));

    // The server holds none of this program's descriptors (a gateway socket,
    // other children's pipes): here, a pipe left inheritable on purpose.
    EXPECT_FALSE(holds_descriptor(pid, inheritable));

    // A second start, through the command, answers the same port without starting anything.
    App app{table};
    test::recording_handle handle;
    command_env env{app, handle};
    json payload = {{"id", "org/repo/tiny.gguf"}};
    auto again = start_model_command(command_args("start_model", payload), env);
    ASSERT_TRUE(again) << again.error();
    // The command answers the bare port number, and there is still only one recorded start.
    EXPECT_EQ(to_compact(*again), std::to_string(*port));
    EXPECT_EQ(recorded_starts().size(), 1u);

    auto stopped = stop_model_command(command_args("stop_model", payload), env);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_null());
    EXPECT_TRUE(running_models(*table).empty());
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(healthy(*port));
    // Stopping an id that has no entry returns without error.
    stop_model_server(*table, "org/repo/tiny.gguf");  // not running: nothing to do
}

TEST_F(ModelServers, BackendOtherThanExactlyDockerOrPodmanRunsNatively) {
    KVA_REQUIRE_LLAMA_TOOLS();
    put_model("m.gguf");
    fs::path program = recording_server();
    test::save_test_settings([&](Settings& s) {
        s.llama_server = program.string();
        // The backend test is case-sensitive, so "Docker" falls back to native and its gpu layer
        // count still reaches index 9.
        s.backend = "Docker";
        s.gpu = true;
        s.gpu_layers = 7;
    });
    auto port = start_model_server(*table, "m.gguf");
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(running_models(*table)[0].backend, "native");
    EXPECT_EQ(lines_of(recorded_starts().at(0))[9], "7");
}

TEST_F(ModelServers, TwoStartsOfOneIdAtOnceStartOneServer) {
    KVA_REQUIRE_LLAMA_TOOLS();
    put_model("m.gguf");
    fs::path program = recording_server();
    test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });

    // Both threads block on one shared future and are released together, so their starts overlap
    // as closely as possible.
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto start = [&] {
        ready.wait();
        return start_model_server(*table, "m.gguf");
    };
    auto a = std::async(std::launch::async, start);
    auto b = std::async(std::launch::async, start);
    go.set_value();
    auto port_a = a.get(), port_b = b.get();
    ASSERT_TRUE(port_a) << port_a.error();
    ASSERT_TRUE(port_b) << port_b.error();
    EXPECT_EQ(*port_a, *port_b);
    EXPECT_EQ(recorded_starts().size(), 1u);
    EXPECT_EQ(running_models(*table).size(), 1u);
}

TEST_F(ModelServers, HealthTimeOutStopsTheServerAndRemovesItsEntry) {
    put_model("m.gguf");
    fs::path program = silent_server();
    test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });

    // The silent server never answers, so this start can only end by reaching its short health
    // limit.
    auto first = std::async(std::launch::async, [&] { return start_model_server(*table, "m.gguf", health_wait{500ms, 20ms}); });
    // The entry is in the table during the wait; a second start waits for
    // the first one and gets the same outcome.
    ASSERT_TRUE(test::eventually([&] { return table->port_of("m.gguf").has_value(); }));
    // This second start begins only after the first start's entry is in the table, so it finds
    // that start in progress and waits on it.
    auto second = std::async(std::launch::async, [&] { return start_model_server(*table, "m.gguf"); });

    auto port = first.get();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "model server did not become healthy");
    // The waiting caller gets the very same failure text, not a start of its own.
    EXPECT_EQ(second.get(), port);
    EXPECT_TRUE(running_models(*table).empty());
    // The health failure must have killed the spawned process and reaped it, not just dropped the
    // entry.
    pid_t pid = std::stoi(test::read_file(home.path() / "silent.pid"));
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(ModelServers, HealthTimeOutLeavesAnEntryThatALaterStartPutIn) {
    KVA_REQUIRE_LLAMA_TOOLS();
    put_model("m.gguf");
    fs::path silent = silent_server();
    test::save_test_settings([&](Settings& s) { s.llama_server = silent.string(); });

    // The long limit keeps this start waiting, so the stop and the restart below both happen
    // during its wait.
    auto first = std::async(std::launch::async, [&] { return start_model_server(*table, "m.gguf", health_wait{30s, 20ms}); });
    ASSERT_TRUE(test::eventually([&] { return table->port_of("m.gguf").has_value(); }));
    // The user stops the model while it starts, and starts it again with a
    // server that works.
    stop_model_server(*table, "m.gguf");
    fs::path program = recording_server();
    test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });
    auto second = start_model_server(*table, "m.gguf");
    ASSERT_TRUE(second) << second.error();

    // The first start ends on noticing its entry was taken, and its take by start number leaves
    // the newer entry in place.
    EXPECT_EQ(first.get().error(), "model server was stopped before it became healthy");
    EXPECT_EQ(table->port_of("m.gguf"), *second);
    EXPECT_TRUE(healthy(*second));
}

// A server that ends while it loads (a corrupt model, a bad flag) fails its
// start as soon as it has gone, with the last lines of its error output:
// kept from a stream long enough to block it had nobody drained the pipe.
TEST_F(ModelServers, AServerThatExitsWhileLoadingFailsItsStartAtOnceWithItsLastWords) {
    // The expected text holds ten lines: nine filler lines followed by the message line.
    put_model("m.gguf");
    std::string nine_filler_lines;
    for (int i = 0; i < 9; ++i) nine_filler_lines += "load: filler line of a chatty server's log output\n";
    struct {
        std::string name;
        fs::path program;
        std::string error;
    } cases[] = {
        {"stand-in with 1 MB of log first",
         stand_in_server("--noise 1000000 --say 'error: invalid argument: --bogus' --exit-code 2"),
         "model server exited with code 2 before it became healthy:\n" + nine_filler_lines + "error: invalid argument: --bogus"},
        {"killed, saying nothing", write_script(home.path() / "bin/killed-server", "#!/bin/sh\nkill -KILL $$\n"),
         "model server exited with code 137 before it became healthy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::save_test_settings([&](Settings& s) { s.llama_server = c.program.string(); });
        // A broken start would probe until this limit and fail with its text.
        auto port = start_model_server(*table, "m.gguf", health_wait{20s});
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error(), c.error);
        EXPECT_TRUE(running_models(*table).empty());
    }
    EXPECT_TRUE(process_gone(last_start_pid()));  // reaped, no zombie left
}

TEST_F(ModelServers, TheRealServerOnACorruptModelFailsWithItsOwnExplanation) {
    KVA_REQUIRE_LLAMA_TOOLS();
    // The file begins with "GGUF" but holds nothing a loader could use, so the real server exits
    // with code 1.
    write_file(home.models() / "corrupt.gguf", "GGUF but nothing a loader could use");
    fs::path program = recording_server();
    test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });
    auto port = start_model_server(*table, "corrupt.gguf", health_wait{20s});
    ASSERT_FALSE(port);
    EXPECT_TRUE(port.error().starts_with("model server exited with code 1 before it became healthy:\n")) << port.error();
    EXPECT_NE(port.error().find("failed to load model"), std::string::npos) << port.error();
    EXPECT_TRUE(running_models(*table).empty());
}

// One start per id: whoever asks for an id that is loading (the Models pane
// twice, or the pane and the gateway) waits for that start and gets its
// outcome, a port only once the server answers "/health".
TEST_F(ModelServers, CallersOfAnIdThatIsLoadingWaitForThatStartAndShareItsOutcome) {
    put_model("m.gguf");
    fs::path release = home.path() / "release", die = home.path() / "die";
    struct {
        const char* name;
        fs::path trigger;  // ends the loading: healthy, or an exit with a message
        bool healthy;
    } cases[] = {{"becomes healthy", release, true}, {"exits while loading", die, false}};
    fs::path program = stand_in_server("--hold '" + release.string() + "' --die '" + die.string() + "'");
    test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Trigger files from the previous case are removed so the new server stays loading.
        fs::remove(release);
        fs::remove(die);
        // Recorded starts pile up across cases, and the folder only exists after the first start.
        std::size_t starts_before = fs::exists(starts_dir()) ? recorded_starts().size() : 0;
        auto start = [&] { return start_model_server(*table, "m.gguf"); };
        auto first = std::async(std::launch::async, start);
        ASSERT_TRUE(test::eventually([&] { return table->port_of("m.gguf").has_value(); }));
        auto second = std::async(std::launch::async, start);
        // waiting_callers reaching 1 shows the second call is parked on the first start, before
        // any trigger can end it.
        ASSERT_TRUE(test::eventually([&] { return table->waiting_callers("m.gguf") == 1; }));
        EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

        // The text only matters in the die case, where it becomes the error's last line.
        write_file(c.trigger, "error: out of memory\n");
        auto port_a = first.get(), port_b = second.get();
        EXPECT_EQ(port_a, port_b);
        EXPECT_EQ(recorded_starts().size(), starts_before + 1);
        if (c.healthy) {
            ASSERT_TRUE(port_a) << port_a.error();
            EXPECT_TRUE(healthy(*port_a));
            // A third start on a healthy entry returns the stored port at once without a new
            // recorded start.
            EXPECT_EQ(start(), port_a);  // ready: answered at once
            // Stopping here lets the next case begin with no entry for the id.
            stop_model_server(*table, "m.gguf");
        } else {
            ASSERT_FALSE(port_a);
            EXPECT_EQ(port_a.error(), "model server exited with code 3 before it became healthy:\nerror: out of memory");
            EXPECT_TRUE(running_models(*table).empty());
        }
    }
}

// A server that dies after its start leaves the table when it is next read
// (no zombie stays behind) and the next start runs it afresh.
TEST_F(ModelServers, AServerThatDiesIsDroppedFromTheTableAndStartedAgain) {
    put_model("m.gguf");
    fs::path program = stand_in_server();
    test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });
    auto port = start_model_server(*table, "m.gguf");
    ASSERT_TRUE(port) << port.error();
    pid_t pid = last_start_pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Nothing has reaped the killed child yet, so it lingers as a zombie until the table is read.
    ASSERT_TRUE(test::eventually([&] { return test::is_zombie(pid); }));

    // Reading the table reaps the dead server and drops its entry, so the next start runs a new
    // one.
    EXPECT_TRUE(running_models(*table).empty());
    EXPECT_TRUE(process_gone(pid));
    auto again = start_model_server(*table, "m.gguf");
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(healthy(*again));
    EXPECT_EQ(recorded_starts().size(), 2u);
    EXPECT_EQ(running_models(*table), (std::vector<RunningModelInfo>{{"m.gguf", "native", *again}}));
}

TEST_F(ModelServers, NativeStartThatCannotRunAnswersTheSystemText) {
    put_model("m.gguf");
    // The file exists but has no execute bit, so the spawn fails with EACCES and its system text.
    write_file(home.path() / "not-a-program", "plain text");  // exists, so it is taken, but cannot run
    test::save_test_settings([&](Settings& s) { s.llama_server = (home.path() / "not-a-program").string(); });
    auto port = start_model_server(*table, "m.gguf");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "Permission denied (os error 13)");
    EXPECT_TRUE(running_models(*table).empty());
}

TEST_F(ModelServers, AServerWhoseModelFileIsDeletedIsStoppedAndLeavesTheTable) {
    put_model("o/tiny.gguf");
    fs::path program = stand_in_server();
    test::save_test_settings([&](Settings& s) { s.llama_server = program.string(); });
    auto port = start_model_server(*table, "o/tiny.gguf");
    ASSERT_TRUE(port) << port.error();
    ASSERT_TRUE(fs::remove(home.models() / "o/tiny.gguf"));
    // Reading the table finds the model file gone, stops the server and drops the entry.
    EXPECT_TRUE(running_models(*table).empty());
    EXPECT_FALSE(healthy(*port));
}

TEST_F(ModelServers, StopAllEndsEveryServer) {
    child_launch launch;
    launch.argv = {"sleep", "600"};
    auto child = child_process::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    pid_t pid = child->pid();
    // The start numbers and ports are arbitrary, since only stopping is checked.
    table->insert("a.gguf", RunningModel{std::move(*child), "native", 1, 0});
    // The engine name "true" makes the container stop run /bin/true, which succeeds without
    // touching a real engine.
    table->insert("b.gguf", RunningModel{std::string("kva-b-gguf"), "true", 2, 0});  // "true rm -f ..."
    stop_all_model_servers(*table);
    EXPECT_TRUE(running_models(*table).empty());
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(ModelServers, DeleteModelStopsItsServerFirstThenRemovesTheFile) {
    put_model("o/m.gguf");
    App app{table};
    test::recording_handle handle;
    command_env env{app, handle};
    auto call = [&](const json& payload) { return delete_model_command(command_args("delete_model", payload), env); };

    table->insert("o/m.gguf", RunningModel{std::string("kva-o-m-gguf"), "true", 1, 0});  // "true rm -f ..." ends it
    auto deleted = call({{"id", "o/m.gguf"}});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(deleted->is_null());
    // symlink_status checks the entry itself, so a link that put_model made must be removed, not
    // only its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.models() / "o/m.gguf")));
    EXPECT_TRUE(running_models(*table).empty());

    table->insert("o/gone.gguf", RunningModel{std::string("kva-x"), "true", 2, 0});
    // The stop happens before the remove, so the entry is gone even though removing the missing
    // file fails.
    EXPECT_EQ(call({{"id", "o/gone.gguf"}}).error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(running_models(*table).empty());  // stopped all the same

    EXPECT_EQ(call({{"id", "o/../m.gguf"}}).error(), "bad model id");
    // A payload without "id" fails during argument parsing, before any stop or file removal.
    EXPECT_EQ(call(json::object()).error(),
              "invalid args `id` for command `delete_model`: command delete_model missing required key id");
}

// ---- containers, through a stand-in engine first on PATH ----

// A "docker"/"podman" that records its arguments; "run" starts the real
// llama-server on the published port with the mounted model, "rm -f" ends it.
class ContainerServers : public ModelServers {
protected:
    // Holds the engine script, the calls log, the pid files per container name, and the version_ok
    // and fail_run switch files.
    fs::path engine_dir() { return home.path() / "engine"; }

    void install_engine(const std::string& name) {
        fs::create_directories(engine_dir());
        write_script(engine_dir() / name, R"(#!/bin/bash
dir=')" + engine_dir().string() + R"('
# "wait" (not recorded): until the container's server has ended.
if [ "$1" = wait ]; then
    pid=$(cat "$dir/$2.pid" 2>/dev/null)
    while [ -n "$pid" ]; do
        state=$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null) || break
        [ -n "$state" ] && [ "$state" != Z ] || break
        sleep 0.05
    done
    echo 137; exit 0
fi
{ printf '%s\n' "${0##*/}" "$@"; printf -- '--end--\n'; } >> "$dir/calls"
case "$1" in
version) [ -e "$dir/version_ok.${0##*/}" ]; exit $? ;;
rm)
    if [ -f "$dir/$3.pid" ]; then
        pid=$(cat "$dir/$3.pid"); kill -9 "$pid" 2>/dev/null
        while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
        rm -f "$dir/$3.pid"
    fi
    exit 0 ;;
run)
    if [ -f "$dir/fail_run" ]; then cat "$dir/fail_run" >&2; exit 125; fi
    shift
    while [ $# -gt 0 ]; do
        case "$1" in
        --name) name=$2; shift 2 ;;
        -p) port=${2#127.0.0.1:}; port=${port%:8080}; shift 2 ;;
        -v) volume=${2%:/models:ro}; shift 2 ;;
        -m) model=${2#/models/}; shift 2 ;;
        -c) ctx=$2; shift 2 ;;
        -ngl) ngl=$2; shift 2 ;;
        --alias) alias=$2; shift 2 ;;
        *) shift ;;
        esac
    done
    setsid ')" + test::test_llama_server() + R"(' -m "$volume/$model" --host 127.0.0.1 --port "$port" \
        -c "$ctx" -ngl "$ngl" --alias "$alias" </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/$name.pid"
    echo 0123456789abcdef
    exit 0 ;;
esac
)");
    }

    // Each call of the engine: its name, then its arguments.
    std::vector<std::vector<std::string>> calls() {
        // Starts with one empty call, and each "--end--" opens the next, so the trailing empty
        // call is dropped.
        std::vector<std::vector<std::string>> out(1);
        for (std::string& line : lines_of(engine_dir() / "calls")) {
            if (line == "--end--") out.emplace_back();
            else out.back().push_back(std::move(line));
        }
        out.pop_back();
        return out;
    }

    void TearDown() override {
        ModelServers::TearDown();
        std::error_code ec;
        // The engine starts its servers with setsid, so they are not children of this process, and
        // any left behind are killed by their pid files.
        for (auto& entry : fs::directory_iterator(engine_dir(), ec))
            if (entry.path().extension() == ".pid") ::kill(std::stoi(test::read_file(entry.path())), SIGKILL);
    }
};

TEST_F(ContainerServers, StartRemovesAnOldContainerRunsTheImageAndStopRemovesIt) {
    KVA_REQUIRE_LLAMA_TOOLS();
    struct {
        const char* engine;
        bool gpu;
        std::vector<std::string> gpu_args;
        const char* layers;
    } cases[] = {
        {"docker", true, {"--gpus", "all"}, "999"},
        {"podman", false, {}, "0"},
    };
    put_model("org/repo/tiny.gguf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        // The log is cleared each case, so calls() shows only this engine's calls.
        fs::remove(engine_dir() / "calls");
        install_engine(c.engine);
        // path_first puts the engine folder first on PATH for this iteration only.
        test::path_first path(engine_dir());
        test::save_test_settings([&](Settings& s) {
            s.backend = c.engine;
            s.gpu = c.gpu;
            s.ctx_size = 2048;
            s.image = "example/llama:server";
        });

        auto port = start_model_server(*table, "org/repo/tiny.gguf");
        ASSERT_TRUE(port) << port.error();
        EXPECT_TRUE(healthy(*port));
        EXPECT_EQ(running_models(*table), (std::vector<RunningModelInfo>{{"org/repo/tiny.gguf", c.engine, *port}}));

        const std::string name = "kva-org-repo-tiny-gguf";
        std::vector<std::string> run = {c.engine,
                                        "run",
                                        "-d",
                                        "--rm",
                                        "--name",
                                        name,
                                        "-p",
                                        "127.0.0.1:" + std::to_string(*port) + ":8080",
                                        "-v",
                                        home.models().string() + ":/models:ro",
                                        "--security-opt",
                                        "no-new-privileges"};
        run.insert(run.end(), c.gpu_args.begin(), c.gpu_args.end());
        run.insert(run.end(), {"example/llama:server", "-m", "/models/org/repo/tiny.gguf", "--host", "0.0.0.0", "--port", "8080",
                               "-c", "2048", "-ngl", c.layers, "--alias", "org/repo/tiny.gguf"});
        // A start first force-removes any container left under the same name, then runs the image,
        // and a stop adds one more force-remove.
        std::vector<std::vector<std::string>> expected = {{c.engine, "rm", "-f", name}, run};
        EXPECT_EQ(calls(), expected);

        stop_model_server(*table, "org/repo/tiny.gguf");
        EXPECT_TRUE(running_models(*table).empty());
        expected.push_back({c.engine, "rm", "-f", name});
        EXPECT_EQ(calls(), expected);
        EXPECT_FALSE(healthy(*port));
    }
}

TEST_F(ContainerServers, AContainerThatExitsIsNoticedAndTheNextStartRunsItAgain) {
    KVA_REQUIRE_LLAMA_TOOLS();
    put_model("m.gguf");
    install_engine("docker");
    test::path_first path(engine_dir());
    test::save_test_settings([](Settings& s) { s.backend = "docker"; });
    auto first = start_model_server(*table, "m.gguf");
    ASSERT_TRUE(first) << first.error();
    // The container's server dies on its own.
    ::kill(std::stoi(test::read_file(engine_dir() / "kva-m-gguf.pid")), SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!running_models(*table).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(running_models(*table).empty());
    auto second = start_model_server(*table, "m.gguf");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(healthy(*second));
    std::size_t runs = 0;
    // Only the calls whose subcommand is "run" are counted, which leaves out the force-removes
    // before each start.
    for (const auto& call : calls()) runs += call.size() > 1 && call[1] == "run";
    EXPECT_EQ(runs, 2u);
}

TEST_F(ContainerServers, AFailedRunAnswersTheEnginesTrimmedErrorOutput) {
    put_model("m.gguf");
    install_engine("docker");
    test::path_first path(engine_dir());
    test::save_test_settings([](Settings& s) { s.backend = "docker"; });
    struct {
        std::string err;
        std::string text;
    } cases[] = {
        {"  \nError: port is already allocated \xFF\n\t", "Error: port is already allocated \xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The fail_run file makes the engine's "run" print its contents to stderr and exit with
        // 125.
        write_file(engine_dir() / "fail_run", c.err);
        auto port = start_model_server(*table, "m.gguf");
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error(), c.text);
        EXPECT_TRUE(running_models(*table).empty());
    }
}

TEST_F(ContainerServers, MissingEngineIsNamedWithWhatToDoBeforeTheSystemText) {
    put_model("m.gguf");
    fs::create_directories(engine_dir());
    // With alone set, PATH holds only the empty engine folder, so neither engine can be found.
    test::path_first path(engine_dir(), /*alone=*/true);
    for (std::string engine : {"docker", "podman"}) {
        test::save_test_settings([&](Settings& s) { s.backend = engine; });
        EXPECT_EQ(start_model_server(*table, "m.gguf").error(),
                  engine + " was not found: install it or choose Native in Settings (No such file or directory (os error 2))");
    }
}

TEST_F(ContainerServers, RuntimesListsTheEnginesThatAnswerVersion) {
    install_engine("docker");
    install_engine("podman");
    test::path_first path(engine_dir(), /*alone=*/true);
    struct {
        bool docker, podman;
        std::vector<std::string> expected;
    } cases[] = {
        {false, false, {"native"}},
        {false, true, {"native", "podman"}},
        {true, false, {"native", "docker"}},
        {true, true, {"native", "docker", "podman"}},
    };
    for (const auto& c : cases) {
        fs::remove(engine_dir() / "version_ok.docker");
        fs::remove(engine_dir() / "version_ok.podman");
        if (c.docker) write_file(engine_dir() / "version_ok.docker", "");
        if (c.podman) write_file(engine_dir() / "version_ok.podman", "");
        // "native" always comes first, followed by docker then podman for each engine whose
        // "version" exits 0.
        EXPECT_EQ(runtimes_body(), c.expected);
    }
    fs::remove_all(engine_dir());
    fs::create_directories(engine_dir());
    EXPECT_EQ(runtimes_body(), std::vector<std::string>{"native"});  // neither installed
}

TEST(RuntimesCache, TheFirstStoredListWinsAndLaterCallsProbeNothing) {
    // A static counter lets captureless lambdas count the probes, and it is reset in case the test
    // runs more than once.
    static int probes = 0;
    probes = 0;
    runtimes_cache cache;
    EXPECT_FALSE(cache.get());
    // The cache is empty, so this call runs its probe and stores the list.
    auto first = cached_runtimes(cache, [] {
        ++probes;
        return std::vector<std::string>{"native", "podman"};
    });
    // The cache is already filled, so this probe never runs and its list is ignored.
    auto second = cached_runtimes(cache, [] {
        ++probes;
        return std::vector<std::string>{"native"};
    });
    EXPECT_EQ(first, (std::vector<std::string>{"native", "podman"}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(probes, 1);
    // Two first calls that probed at once: the list stored first stays.
    EXPECT_EQ(cache.fill({"native", "docker"}), first);
}

}  // namespace
}  // namespace kva
