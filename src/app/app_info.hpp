#pragma once
// What the page asks about the running program, and its restart.
#include <filesystem>

#include "app/app_state.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace kva {

// {"gateway", "gateway_error", "gateway_other_instance", "gateway_running"}:
// the address of the port this run's gateway listens on (the stored port's
// while it listens on none), why its last bind failed ("" when none has),
// whether the port is held by another instance of the program on this data
// folder (see instance_claim.hpp) and whether it listens.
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

}  // namespace kva
