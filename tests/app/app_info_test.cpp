/*
 * Checks what app_info reports and how restarts end the program. Each test makes a temp_home
 * first, and the settings, models folder and lock file are read and written under it. The gateway
 * part of the report changes only through app.gateway's failed and bound calls, never through the
 * stored settings once bound. The restart tests run a small script or a missing path through
 * restart_with and read the exit codes a recording handle keeps.
 */
#include "app/app_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/settings.hpp"
#include "core/version.hpp"
#include "models/model_servers.hpp"
#include "support/recording_handle.hpp"
#include "support/temp_home.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;

// Starts from the default settings so only the port differs; the ASSERT_TRUE ends just this helper
// on failure, not the calling test.
void store_gateway_port(std::uint16_t port) {
    Settings s = default_settings();
    s.gateway_port = port;
    ASSERT_TRUE(save_settings(s));
}

TEST(AppInfo, ReportsStoredPortModelsFolderRunningCountAndVersion) {
    test::temp_home home;
    store_gateway_port(9000);

    App app;
    std::string models = (home.data() / "models").string();
    // The whole dump is compared, so the key order and every value are fixed: gateway_running is
    // false because nothing has bound in this run, and running is 0 because app.models is still
    // unset.
    EXPECT_EQ(
        app_info(app).dump(),
        R"({"gateway":"http://127.0.0.1:9000/v1","gateway_error":"","gateway_other_instance":false,"gateway_running":false,"models_dir":")" +
            models + R"(","running":0,"version":")" + app_version + R"("})");
    // app_info creates the models folder it reports; it does not exist before this call in a fresh
    // home.
    EXPECT_TRUE(fs::is_directory(models));

    app.models = std::make_shared<running_model_table>();
    for (const char* id : {"o/r/a.gguf", "o/r/b.gguf"}) {  // a server whose file is gone does not count
        fs::create_directories((home.models() / id).parent_path());
        std::ofstream(home.models() / id) << "gguf";
    }
    app.models->insert("o/r/a.gguf", RunningModel{std::string("kva-a"), "docker", 40001});
    app.models->insert("o/r/b.gguf", RunningModel{std::string("kva-b"), "podman", 40002});
    // Both model files exist on disk, so both servers count.
    EXPECT_EQ(app_info(app)["running"], 2);
}

// The page talks only to a gateway this run has bound: until then app_info
// says it does not run (and why, once a bind has failed); once bound, the
// address is the bound port's, whatever the settings say since.
TEST(AppInfo, SaysWhetherThisRunsGatewayHoldsItsPort) {
    test::temp_home home;
    store_gateway_port(9000);
    App app;
    auto gateway = [&] {
        ordered_json info = app_info(app);
        return info["gateway"].get<std::string>() + " " + info["gateway_error"].get<std::string>() + " " +
               (info["gateway_running"].get<bool>() ? "running" : "not running");
    };
    // The double blank is the empty gateway_error between the address and the state.
    EXPECT_EQ(gateway(), "http://127.0.0.1:9000/v1  not running");
    app.gateway->failed("Address already in use (os error 98)");
    EXPECT_EQ(gateway(), "http://127.0.0.1:9000/v1 Address already in use (os error 98) not running");
    EXPECT_EQ(app_info(app)["gateway_other_instance"], false);
    // Only the failure marked true sets gateway_other_instance, and the bind below clears it
    // again.
    app.gateway->failed("Address already in use (os error 98)", true);
    EXPECT_EQ(app_info(app)["gateway_other_instance"], true);
    app.gateway->bound(9000);
    EXPECT_EQ(app_info(app)["gateway_other_instance"], false);
    store_gateway_port(9100);  // a change applies on the next start
    // The address stays on 9000, the bound port, though the settings now hold 9100.
    EXPECT_EQ(gateway(), "http://127.0.0.1:9000/v1  running");
    app.gateway->failed("late");  // a bound gateway stays bound
    EXPECT_EQ(gateway(), "http://127.0.0.1:9000/v1  running");
    // gateway_info gives the same four gateway keys that app_info holds.
    EXPECT_EQ(
        gateway_info(app),
        ordered_json::parse(
            R"({"gateway":"http://127.0.0.1:9000/v1","gateway_error":"","gateway_other_instance":false,"gateway_running":true})"));
}

TEST(AppInfo, UnreadableSettingsGiveTheDefaultPort) {
    test::temp_home home;
    fs::create_directories(home.data());
    std::ofstream(home.data() / "settings.json") << "{ not json";
    App app;
    // A settings file that does not parse gives the default port 8383.
    EXPECT_EQ(app_info(app)["gateway"], "http://127.0.0.1:8383/v1");
}

TEST(AppInfo, HubTokenInTheEnvironment) {
    struct row {
        const char* value;  // nullptr: unset
        bool present;
    };
    // Unset and empty both count as no token, while a single blank counts as one.
    const row rows[] = {{nullptr, false}, {"", false}, {" ", true}, {"hf_x", true}, {"\xff", false}};
    for (const row& r : rows) {
        if (r.value) ::setenv("HF_TOKEN", r.value, 1);
        else ::unsetenv("HF_TOKEN");
        EXPECT_EQ(env_has_hf_token(), r.present) << (r.value ? r.value : "(unset)");
    }
    ::unsetenv("HF_TOKEN");
}

TEST(AppRestart, StartsTheExecutableAgainAndExits) {
    test::temp_home home;
    fs::path exe = home.path() / "program";
    fs::path marker = home.path() / "started";
    // The script writes its argument count to the marker file, so the test can tell it ran and how
    // it was called.
    std::ofstream(exe) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << "'\n";
    fs::permissions(exe, fs::perms(0755), fs::perm_options::replace);

    test::recording_handle handle;
    restart_with(handle, exe);
    // The handle records the exit code instead of ending the process, so the test goes on.
    EXPECT_EQ(handle.exit_codes(), std::vector<int>{0});
    // The new program runs apart from the test: this waits up to 1000 × 10 ms, ten seconds, for
    // the marker to hold text.
    for (int i = 0; i < 1000 && !(fs::exists(marker) && fs::file_size(marker) > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker);
    std::string args;
    std::getline(in, args);
    EXPECT_EQ(args, "0");  // started without arguments
}

TEST(AppRestart, ExitsEvenWhenTheExecutableCannotStart) {
    test::temp_home home;
    test::recording_handle handle;
    // A path that cannot be started still ends in exit code 0.
    restart_with(handle, home.path() / "missing");
    EXPECT_EQ(handle.exit_codes(), std::vector<int>{0});
}

}  // namespace
}  // namespace kva
