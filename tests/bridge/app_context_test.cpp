/*
 * Checks the web files built into the program and the window context made from them. asset_table
 * serves each file by its exact path, with the same bytes as the file of that path under dist in
 * the source tree. The script hashes are recomputed here with SHA-256 and base64, then compared
 * with the embedded list as multisets. The generated context is checked for its single window, its
 * page, the build's version, a few icon pixels and the script rule of its policy.
 */
#include "bridge/app_context.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/version.hpp"
#include "support/files.hpp"

namespace kva {
namespace {

// KVA_TEST_SOURCE_DIR names the source tree, so the served files can be compared with the ones
// they were built from.
std::string read_source(const std::string& relative) {
    return test::read_file(std::filesystem::path(KVA_TEST_SOURCE_DIR) / relative);
}

TEST(AssetTable, ServesEveryWebFileByItsExactPath) {
    asset_table assets;
    ASSERT_FALSE(assets.iter().empty());
    for (const asset_entry& e : assets.iter()) {
        auto body = assets.get(e.path);
        ASSERT_TRUE(body) << e.path;
        // The entry path starts with "/", so "dist" plus "/index.html" gives "dist/index.html".
        EXPECT_EQ(*body, read_source(std::string("dist") + e.path)) << e.path;
        // The stored size may exceed the served body by at most 31 bytes.
        EXPECT_LT(e.size, body->size() + 32) << "stored compressed: " << e.path;
    }
    // Lookups take only the exact path with its leading "/": no other case, query, bare root,
    // empty path or climb out of the folder is served.
    for (const char* missing : {"index.html", "/Index.html", "/index.html?x", "/", "", "/../CMakeLists.txt"})
        EXPECT_FALSE(assets.get(missing)) << missing;
}

TEST(AssetTable, HoldsThePageItsStyleSheetAndItsModules) {
    asset_table assets;
    std::set<std::string> paths;
    for (const asset_entry& e : assets.iter()) paths.insert(e.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/index.html",
                                            "/style.css",
                                            "/main.js",
                                            "/core.js",
                                            "/agent.js",
                                            "/agent_tools.js",
                                            "/agent_stream.js",
                                            "/agent_thread.js",
                                            "/panels.js",
                                            "/pane.js",
                                            "/explorer.js",
                                            "/search.js",
                                            "/git.js",
                                            "/sessions.js",
                                            "/models.js",
                                            "/editor.js",
                                            "/editor_tabs.js",
                                            "/editor_view.js",
                                            "/editor_highlight.js",
                                            "/editor_line_ends.js",
                                            "/term.js",
                                            "/palette.js",
                                            "/list.js",
                                            "/settings.js"}));
    // Of the 24 paths above, all but the page and the style sheet are scripts, which leaves 22.
    EXPECT_EQ(embedded_script_hashes().size(), 22u);  // one per module; the page has no inline script
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find(R"(<link rel="stylesheet" href="style.css">)"), std::string::npos);
    EXPECT_NE(page->find(R"(<script type="module" src="main.js"></script>)"), std::string::npos);
    EXPECT_EQ(page->find("<script>"), std::string::npos);
}

// The CSP form of a script's digest: "'sha256-<base64>'".
std::string csp_hash_of(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // A 32-byte digest needs 4 × ((32 + 2) / 3) = 44 base64 characters, plus one for the NUL that
    // EVP_EncodeBlock writes; n counts only the 44.
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(base64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), n) + "'";
}

TEST(AssetTable, ContentTypesAndScriptHashes) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/main.js"), "text/javascript; charset=utf-8");
    // The hashes are those of the scripts exactly as they are served.
    asset_table assets;
    // A multiset keeps two identical scripts as two hashes, so the counts must match as well as
    // the values.
    std::multiset<std::string> served;
    for (const asset_entry& e : assets.iter())
        if (std::string_view(e.path).ends_with(".js")) served.insert(csp_hash_of(*assets.get(e.path)));
    std::multiset<std::string> listed(embedded_script_hashes().begin(), embedded_script_hashes().end());
    EXPECT_EQ(listed, served);
}

TEST(AppContext, TheWindowShowsAServedPageAtAWorkableSize) {
    app_context ctx = create_generated_context(asset_table{});
    ASSERT_EQ(ctx.windows.size(), 1u);
    const window_config& w = ctx.windows[0];
    EXPECT_EQ(w.title, ctx.package.product_name);
    // The window's url has no leading "/", so one is added before the lookup.
    EXPECT_TRUE(ctx.assets.get("/" + w.url)) << w.url;  // the page the window opens is one of ours
    EXPECT_LE(w.min_width, w.width);
    EXPECT_LE(w.min_height, w.height);
    EXPECT_EQ(ctx.package.version_text(), app_version);  // the build's version, whatever it is

    // The icon is 32 pixels wide with four bytes each, so pixel (16, 5) starts at byte (5 × 32 +
    // 16) × 4 = 704.
    auto pixel = [&](int x, int y) {
        const auto* p = &ctx.icon[(y * 32 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{20, 20, 26, 255}));
    EXPECT_EQ(pixel(0, 31), (std::vector<int>{41, 37, 71, 255}));
    EXPECT_EQ(pixel(16, 16), (std::vector<int>{59, 124, 249, 255}));
    EXPECT_EQ(pixel(16, 5), (std::vector<int>{117, 99, 235, 255}));  // the diamond's top edge

    // The policy lets the page load scripts from its own origin.
    EXPECT_NE(ctx.content_security_policy.find("script-src 'self'"), std::string::npos);
}

}  // namespace
}  // namespace kva
