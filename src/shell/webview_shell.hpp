#pragma once
// The window: GTK 3 + WebKitGTK, the page served from the program's files,
// the bridge between page and commands, events, and the folder picker. The
// shell knows no command and no file of its own: the program hands it what
// to show and where the page's calls go.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/command_reply.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace kva {

// The one window and how its page is served.
struct window_spec {
    std::string title;
    std::string url;  // a path of the page's own files ("index.html")
    int width, height;
    int min_width, min_height;
    bool center;
    std::array<std::uint8_t, 32 * 32 * 4> icon;  // RGBA, rows top to bottom
    // The scheme the page is served from: "kva" gives "kva://app/index.html".
    std::string scheme;
    // Content-Security-Policy sent with every page file.
    std::string content_security_policy;
    // A style sheet applied before the page's own ("" for none), asked for
    // once the window is being made, so its work may go on until then.
    std::function<std::string()> style_sheet;
};

// The origin the page is served from: "kva" gives "kva://app".
std::string page_origin(const std::string& scheme);

// One of the page's files as it is served.
struct page_file {
    std::string bytes;
    std::string content_type;
};

struct shell_options {
    window_spec window;
    // The page's file at an exact path ("/index.html"), none when there is none.
    std::function<std::optional<page_file>(std::string_view path)> find_page_file;
    // Takes every other call of the page and answers it exactly once.
    std::function<void(std::string_view name, json args, std::shared_ptr<command_reply> reply)> dispatch;
    // Events held back until the page listens to them (the latest one wins).
    std::vector<std::string> events_kept_until_listened;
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
