/*
 * Builds the fixed description the shell starts with: the package and its version, the single
 * window, an icon drawn pixel by pixel in code, the embedded assets, the page scheme and the
 * content security policy.
 */
#include "bridge/app_context.hpp"

#include <algorithm>
#include <cmath>

#include "core/version.hpp"

namespace kva {

std::string package_info::version_text() const {
    // Joins the three numbers with dots, so 1, 4, 0 give "1.4.0".
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

window_icon draw_window_icon() {
    window_icon px{};
    const double centre = 15.5;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Rows shade from top to bottom. Row 0 (t = 0) is 20, 20, 26 and row 31 (t = 1) is 41,
            // 37, 71, each channel rounded.
            double t = y / 31.0;
            std::uint8_t r = static_cast<std::uint8_t>(std::lround(20 + (41 - 20) * t));
            std::uint8_t g = static_cast<std::uint8_t>(std::lround(20 + (37 - 20) * t));
            std::uint8_t b = static_cast<std::uint8_t>(std::lround(26 + (71 - 26) * t));
            double dx = x - centre, dy = y - centre;
            double diamond = std::abs(dx) + std::abs(dy);  // distance in the diamond's own metric
            // Pixels whose |dx| + |dy| lies within 1 of 11 form the outline. The centre 15.5 falls
            // between pixels 15 and 16, so the shape is symmetric on the 32-pixel grid.
            if (std::abs(diamond - 11.0) <= 1.0) r = 117, g = 99, b = 235;
            // The disc of radius 2.6 is painted last. Pixel (15, 15) has dx = dy = -0.5, a squared
            // distance of 0.5, so it is blue.
            if (dx * dx + dy * dy <= 2.6 * 2.6) r = 59, g = 124, b = 249;
            // Four bytes per pixel in row-major order, with alpha fully opaque.
            std::uint8_t* p = &px[(y * 32 + x) * 4];
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    }
    return px;
}

app_context create_generated_context(const asset_table& assets) {
    app_context ctx;
    ctx.package = {"Kalvoren Agent", app_version_major, app_version_minor, app_version_patch, "kalvoren-agent", "", ""};
    ctx.identifier = "com.kalvoren.agent";
    // The one window entry: label, page url, title, 1180 by 780, at least 860 by 560, centred.
    // main.cpp reads it as windows.front().
    ctx.windows.push_back({"main", "index.html", "Kalvoren Agent", 1180, 780, 860, 560, true});
    ctx.icon = draw_window_icon();
    ctx.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    ctx.assets = assets;
    ctx.scheme = page_scheme;
    // Only the page's own files run as script; inline style attributes are
    // used by the page; the agent reaches the gateway on the loopback address.
    ctx.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; connect-src 'self' http://127.0.0.1:*; object-src 'none'; "
        "base-uri 'none'; frame-ancestors 'none'";
    return ctx;
}

}  // namespace kva
