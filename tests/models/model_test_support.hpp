#pragma once
// What the model tests share: a fresh data folder per test (HOME points at a
// temporary folder), small file helpers, and the real llama-server and tiny
// model that the test tooling builds (tests/tools/prepare_model_tools.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "support/temp_home.hpp"
#include "platform/process.hpp"

namespace kva::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    process_spec launch;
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

// Skips the test when the tooling was not run. Servers started by the test
// use two threads (llama-server reads LLAMA_ARG_THREADS), so tests that run
// side by side do not starve each other.
#define KVA_REQUIRE_LLAMA_TOOLS()                                                              \
    do {                                                                                       \
        if (::kva::test::test_llama_server().empty() || ::kva::test::test_tiny_model().empty()) \
            GTEST_SKIP() << "KVA_TEST_LLAMA_SERVER / KVA_TEST_TINY_MODEL not set: run "        \
                            "eval \"$(tests/tools/prepare_model_tools.sh)\" first";            \
        ::setenv("LLAMA_ARG_THREADS", "2", 0);                                                 \
    } while (0)

}  // namespace kva::test
