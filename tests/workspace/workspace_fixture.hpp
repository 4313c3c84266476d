#pragma once
// A test with its own HOME (so its own data folder) and a helper to call
// command bodies the way the command layer does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/command_args.hpp"
#include "core/json.hpp"
#include "support/recording_handle.hpp"

namespace kva::workspace_tests {

namespace fs = std::filesystem;

class home_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kva-ws-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = fs::canonical(pattern);
        ::unsetenv("USERPROFILE");
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(home, ignored);
    }

    fs::path data() const { return home / ".kalvoren-agent"; }

    result<ordered_json> call(command_handler handler, std::string_view command, const json& payload) {
        App app;
        test::recording_handle handle;
        command_env env{app, handle};
        command_args args(command, payload);
        return handler(args, env);
    }

    static void write(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    fs::path home;
};

}  // namespace kva::workspace_tests
