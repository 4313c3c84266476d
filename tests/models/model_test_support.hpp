#pragma once
// What the model tests share: a fresh data folder per test (HOME points at a
// temporary folder), small file helpers, and the real llama-server and tiny
// model that the test tooling builds (tests/tools/prepare_model_tools.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "platform/process.hpp"

namespace kva::test {

namespace fs = std::filesystem;

inline fs::path write_script(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path;
}

// Saves the settings (defaults changed by `change`) into the test's data folder.
inline void save_test_settings(const std::function<void(Settings&)>& change) {
    Settings s = default_settings();
    change(s);
    ASSERT_TRUE(save_settings(s));
}

// PATH with `folder` first (or alone) for the test's life.
class path_first {
public:
    explicit path_first(const fs::path& folder, bool alone = false) {
        const char* old = std::getenv("PATH");
        old_ = old ? old : "";
        std::string value = folder.string();
        if (!alone && !old_.empty()) value += ":" + old_;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~path_first() { ::setenv("PATH", old_.c_str(), 1); }
    path_first(const path_first&) = delete;
    path_first& operator=(const path_first&) = delete;

private:
    std::string old_;
};

// Writes a .zip or .tar.gz with tests/tools/make_test_archive.py; each entry
// is "KIND:NAME:VALUE" (f file, x executable, d folder, l link).
inline void make_archive(const fs::path& out, const std::string& format, const std::vector<std::string>& entries) {
    child_launch launch;
    launch.argv = {"python3", std::string(KVA_TEST_SOURCE_DIR) + "/tests/tools/make_test_archive.py", out.string(), format};
    launch.argv.insert(launch.argv.end(), entries.begin(), entries.end());
    auto run = run_to_end(launch);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->code, 0) << run->output.err;
}

// The real llama-server and the tiny model, or empty when the tooling was
// not run (the tests that need them skip).
inline std::string env_path(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && fs::exists(value) ? std::string(value) : std::string();
}
inline std::string test_llama_server() { return env_path("KVA_TEST_LLAMA_SERVER"); }
inline std::string test_tiny_model() { return env_path("KVA_TEST_TINY_MODEL"); }

// A program to set as the llama-server: it records its arguments (one file
// per start in `starts`, named "args." and its pid), runs `prelude` (shell
// lines) and then becomes `program` (shell words) with the same arguments,
// keeping its pid.
inline fs::path wrapped_server(const fs::path& script, const fs::path& starts, const std::string& program,
                               const std::string& prelude = "") {
    fs::create_directories(starts);
    return write_script(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + starts.string() + "'/args.$$\n" + prelude + "\nexec " +
                                    program + " \"$@\"\n");
}

// Shell words that run the stand-in llama-server with `options` of its own
// (see tests/tools/stand_in_llama_server.py).
inline std::string stand_in_llama_server(const std::string& options = "") {
    return "python3 '" + std::string(KVA_TEST_SOURCE_DIR) + "/tests/tools/stand_in_llama_server.py' " + options;
}

// Shell lines that wait until `file` exists: a server held back from starting.
inline std::string hold_until(const fs::path& file) { return "while [ ! -e '" + file.string() + "' ]; do sleep 0.01; done"; }

// The recorded starts in `starts`, oldest first, as (pid, arguments file).
inline std::vector<std::pair<pid_t, fs::path>> recorded_starts_in(const fs::path& starts) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    for (auto& entry : fs::directory_iterator(starts)) found.emplace_back(entry.last_write_time(), entry.path());
    std::sort(found.begin(), found.end());
    std::vector<std::pair<pid_t, fs::path>> out;
    for (auto& [when, path] : found) out.emplace_back(std::stoi(path.extension().string().substr(1)), path);
    return out;
}

// Whether the process `pid` has ended and waits to be reaped by its parent:
// its main thread is a zombie and no other thread of it is still ending
// (until then its parent cannot see the exit).
inline bool is_zombie(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = read_file(proc + "/stat");
    auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos || stat.compare(end_of_name, 4, ") Z ") != 0) return false;
    std::error_code ec;
    auto threads = std::distance(fs::directory_iterator(proc + "/task", ec), fs::directory_iterator());
    return !ec && threads <= 1;
}

// Polls `condition` (every few ms) until it holds or `patience` runs out.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    auto give_up = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Skips the test when the tooling was not run. Servers started by the test
// use one thread (llama-server reads LLAMA_ARG_THREADS; see
// tests/tools/prepare_model_tools.sh).
#define KVA_REQUIRE_LLAMA_TOOLS()                                                               \
    do {                                                                                        \
        if (::kva::test::test_llama_server().empty() || ::kva::test::test_tiny_model().empty()) \
            GTEST_SKIP() << "KVA_TEST_LLAMA_SERVER / KVA_TEST_TINY_MODEL not set: run "         \
                            "eval \"$(tests/tools/prepare_model_tools.sh)\" first";             \
        ::setenv("LLAMA_ARG_THREADS", "1", 0);                                                  \
    } while (0)

}  // namespace kva::test
