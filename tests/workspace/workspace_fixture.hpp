#pragma once
// A test with its own HOME (so its own data folder) and a helper to call
// command bodies the way the command layer does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "bridge/commands.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "support/recording_handle.hpp"
#include "support/temp_home.hpp"

namespace kva::workspace_tests {

namespace fs = std::filesystem;

class home_test : public ::testing::Test {
protected:
    void SetUp() override {
        temp_ = std::make_unique<test::temp_home>();
        ASSERT_FALSE(temp_->path().empty());
        home = temp_->path();
    }
    void TearDown() override { temp_.reset(); }

    fs::path data() const { return temp_->data(); }

    result<ordered_json> call(command_handler handler, std::string_view command, const json& payload) {
        App app;
        // A command may leave threads that emit after the call (a terminal).
        command_env env{app, test::lasting_recorder()};
        command_args args(command, payload);
        return handler(args, env);
    }

    static void write(const fs::path& path, std::string_view bytes) { test::write_file(path, bytes); }
    static std::string read(const fs::path& path) { return test::read_file(path); }

    fs::path home;

private:
    std::unique_ptr<test::temp_home> temp_;
};

}  // namespace kva::workspace_tests
