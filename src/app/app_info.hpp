#pragma once
// What the page asks about the running program, and its restart.
#include <filesystem>

#include "app/app_state.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace kva {

// {"gateway", "models_dir", "running", "version"}: the stored gateway port's
// address, the models folder, how many model servers run, the version.
ordered_json app_info(const App& app);

// True when HF_TOKEN is set, valid UTF-8 and not empty (blanks count).
bool env_has_hf_token();

// Starts `exe` again (no arguments, this environment and folder, the same
// standard streams; a failure to start is ignored) and asks the application
// to exit with code 0.
void restart_with(app_handle& handle, const std::filesystem::path& exe);

}  // namespace kva
