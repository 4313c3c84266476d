#pragma once
// What the page asks about the running program, and its restart.
#include <filesystem>

#include "app/app_state.hpp"
#include "core/command_args.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace kva {

// {"gateway", "gateway_error", "gateway_running"}: the address of the port
// this run's gateway listens on (the stored port's while it listens on none),
// why its last bind failed ("" when none has) and whether it listens.
ordered_json gateway_info(const App& app);

// The gateway's keys as above, then {"models_dir", "running", "version"}:
// the models folder, how many model servers run, the version.
ordered_json app_info(const App& app);

// True when HF_TOKEN is set, valid UTF-8 and not empty (blanks count).
bool env_has_hf_token();

// Starts `exe` again (no arguments, this environment and folder, the same
// standard streams; a failure to start is ignored) and asks the application
// to exit with code 0.
void restart_with(app_handle& handle, const std::filesystem::path& exe);

result<ordered_json> app_info_command(const command_args& args, command_env& env);
result<ordered_json> env_has_hf_token_command(const command_args& args, command_env& env);
result<ordered_json> restart_command(const command_args& args, command_env& env);

}  // namespace kva
