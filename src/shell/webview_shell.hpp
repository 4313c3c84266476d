#pragma once
// The window: GTK 3 + WebKitGTK, the page served from the embedded files,
// the bridge between page and commands, events, and the folder picker.
#include <functional>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "core/events.hpp"
#include "base/result.hpp"

namespace kva {

struct shell_options {
    const app_context& context;
    App& app;
    // Lets WebKitWebDriver drive the window (end-to-end tests only).
    bool automation = false;
    // Runs once on the main loop after the window exists, given the
    // application's handle (events, exit).
    std::function<void(app_handle&)> setup;
    // Runs when the window is destroyed, before the loop ends.
    std::function<void()> window_destroyed;
};

// Opens the display, creates the window and runs the main loop until the
// application exits. Answers the exit code, or why the window could not be
// shown at all.
result<int> run_shell(shell_options options);

}  // namespace kva
