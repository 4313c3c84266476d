#pragma once
// The fixed description of the application that the webview shell needs:
// package information, the one window, its icon, the embedded web files and
// the page's security policy.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/asset_table.hpp"

namespace kva {

struct package_info {
    std::string product_name;
    int major, minor, patch;
    std::string package_name;
    std::string authors;
    std::string description;
    std::string version_text() const;
};

struct window_config {
    std::string label;
    std::string url;  // a path of the application's own assets
    std::string title;
    double width, height;
    double min_width, min_height;
    bool center;
};

// 32 x 32 RGBA, rows top to bottom.
using window_icon = std::array<std::uint8_t, 32 * 32 * 4>;

// The scheme the page is served from.
inline constexpr std::string_view page_scheme = "kva";

struct app_context {
    package_info package;
    std::string identifier;
    std::vector<window_config> windows;
    window_icon icon;
    std::vector<std::string> package_icons;
    asset_table assets;
    // The scheme and host the page is served from: "kva://app/index.html".
    std::string scheme;
    // Content-Security-Policy sent with every page response.
    std::string content_security_policy;
};

app_context create_generated_context(const asset_table& assets);

// Draws the window icon: a graphite-to-violet square with a violet diamond
// outline and a blue dot in its centre.
window_icon draw_window_icon();

}  // namespace kva
