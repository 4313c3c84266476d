#pragma once
// What the model tests share: a fresh data folder per test (HOME points at a
// temporary folder), small file helpers, and the real llama-server and tiny
// model that the test tooling builds (tests/tools/prepare_model_tools.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/settings.hpp"

namespace kva::test {

namespace fs = std::filesystem;

// HOME at a fresh temporary folder for the test's life; removed afterwards.
class temp_home {
public:
    temp_home() {
        std::string pattern = (fs::temp_directory_path() / "kva-models-XXXXXX").string();
        dir_ = fs::path(::mkdtemp(pattern.data()));
        old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("USERPROFILE");
    }
    ~temp_home() {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    temp_home(const temp_home&) = delete;
    temp_home& operator=(const temp_home&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path data() const { return dir_ / ".kalvoren-agent"; }
    fs::path models() const { return data() / "models"; }

private:
    fs::path dir_;
    std::optional<std::string> old_home_;
};

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real llama-server and the tiny model, or empty when the tooling was
// not run (the tests that need them skip).
inline std::string env_path(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && fs::exists(value) ? std::string(value) : std::string();
}
inline std::string test_llama_server() { return env_path("KVA_TEST_LLAMA_SERVER"); }
inline std::string test_tiny_model() { return env_path("KVA_TEST_TINY_MODEL"); }

#define KVA_REQUIRE_LLAMA_TOOLS()                                                              \
    do {                                                                                       \
        if (::kva::test::test_llama_server().empty() || ::kva::test::test_tiny_model().empty()) \
            GTEST_SKIP() << "KVA_TEST_LLAMA_SERVER / KVA_TEST_TINY_MODEL not set: run "        \
                            "eval \"$(tests/tools/prepare_model_tools.sh)\" first";            \
    } while (0)

}  // namespace kva::test
