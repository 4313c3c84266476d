/*
 * Tests the settings store in a temporary home. Loading is strict, and any fault in the file gives
 * the full defaults rather than a mix of the two. Saving writes exact pretty text with owner-only
 * permissions, leaves no temporary file and keeps an unreadable old file aside. The data folder
 * follows the environment.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/files.hpp"
#include "support/temp_home.hpp"

namespace kva {
namespace {

// Binary mode writes the text byte for byte, so the invalid UTF-8 and byte-order mark cases reach
// the reader intact.
void write_settings_file(const std::string& text) { std::ofstream(settings_path(), std::ios::binary) << text; }

struct load_case {
    const char* name;
    std::string text;
    Settings expected;
};

// Starts from the defaults and applies one change, so each expected value differs from the
// defaults only where the file sets a field.
Settings with(auto change) {
    Settings s = default_settings();
    change(s);
    return s;
}

TEST(Settings, LoadIsStrictAndFallsBackToDefaultsAsAWhole) {
    test::temp_home home;
    const Settings d = default_settings();
    // Missing fields take their defaults. A single fault discards the whole file: a repeated
    // field, a wrong type, a fraction or exponent, an out-of-range number, null, trailing text, a
    // byte-order mark or invalid UTF-8. The array form fills fields in order, and ten elements are
    // refused.
    const load_case cases[] = {
        {"only gpu", R"({"gpu": false})", with([](Settings& s) { s.gpu = false; })},
        {"gpu twice", R"({"gpu": false, "gpu": true})", d},
        {"gpu as text", R"({"gpu": "false", "backend": "docker"})", d},
        {"fraction", R"({"ctx_size": 8192.0})", d},
        {"exponent", R"({"ctx_size": 1e3})", d},
        {"port out of range", R"({"gateway_port": 70000})", d},
        {"null", R"({"backend": null})", d},
        {"negative layers", R"({"gpu_layers": -1})", with([](Settings& s) { s.gpu_layers = -1; })},
        {"i32 bounds", R"({"gpu_layers": -2147483648, "ctx_size": 4294967295})",
         with([](Settings& s) { s.gpu_layers = INT32_MIN, s.ctx_size = UINT32_MAX; })},
        {"i32 overflow", R"({"gpu_layers": 2147483648})", d},
        {"negative unsigned", R"({"ctx_size": -1})", d},
        {"array form", R"(["docker", false])", with([](Settings& s) { s.backend = "docker", s.gpu = false; })},
        {"array of ten", R"(["native", true, 999, 8192, 8383, "", "i", "", "", 1])", d},
        {"unknown nested key", R"({"extra": {"a": [1, {"b": null}]}, "backend": "podman"})",
         with([](Settings& s) { s.backend = "podman"; })},
        // Only the record's own keys may not repeat: an unknown member is
        // skipped whatever it holds, a field's name deeper down is no field.
        {"duplicate inside unknown", R"({"extra": {"a": 1, "a": 2}, "gpu": false})", with([](Settings& s) { s.gpu = false; })},
        {"unknown key twice", R"({"extra": 1, "gpu": false, "extra": [2]})", with([](Settings& s) { s.gpu = false; })},
        {"field names twice inside unknown", R"({"extra": {"gpu": 1, "gpu": 2}, "backend": "docker"})",
         with([](Settings& s) { s.backend = "docker"; })},
        {"field twice beside unknown", R"({"extra": 1, "backend": "docker", "backend": "docker"})", d},
        {"empty file", "", d},
        {"white space only", " \n\t\r ", d},
        {"byte-order mark", "\xEF\xBB\xBF{\"gpu\": false}", d},
        {"trailing text", R"({"gpu": false} x)", d},
        {"trailing white space", "{\"gpu\": false}\n\n", with([](Settings& s) { s.gpu = false; })},
        {"a string", R"("native")", d},
        {"invalid UTF-8", "{\"backend\": \"\xff\"}", d},
        {"any backend text", R"({"backend": "qemu"})", with([](Settings& s) { s.backend = "qemu"; })},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so nothing but the file carries from one case to the
        // next.
        write_settings_file(c.text);
        EXPECT_EQ(load_settings(), c.expected) << c.name;
    }
}

TEST(Settings, MissingFileGivesDefaultsAndCreatesNothing) {
    test::temp_home home;
    EXPECT_EQ(load_settings(), default_settings());
    // Loading never writes, so a missing file stays missing.
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST(Settings, SavedTextIsExactAndPrivate) {
    test::temp_home home;
    Settings s = default_settings();
    // Values that need escapes show how strings are escaped in the saved text.
    s.backend = "do\"cker";
    s.gpu_layers = -3;
    s.hf_token = "hf_\n";
    ASSERT_TRUE(save_settings(s));
    auto text = read_whole_file(settings_path());
    ASSERT_TRUE(text);
    // Fields come in a fixed order with a two-space indent and no final newline.
    EXPECT_EQ(*text,
              "{\n"
              "  \"backend\": \"do\\\"cker\",\n"
              "  \"gpu\": true,\n"
              "  \"gpu_layers\": -3,\n"
              "  \"ctx_size\": 8192,\n"
              "  \"gateway_port\": 8383,\n"
              "  \"hf_token\": \"hf_\\n\",\n"
              "  \"image\": \"ghcr.io/ggml-org/llama.cpp:server\",\n"
              "  \"llama_server\": \"\",\n"
              "  \"system_prompt\": \"\"\n"
              "}");
    struct stat info {};
    ASSERT_EQ(::stat(settings_path().c_str(), &info), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The saved text reads back as the same settings.
    EXPECT_EQ(load_settings(), s);
    // Only the settings file and its lock file are left: the temporary file
    // was renamed into place.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home.data())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST(Settings, SavingOverAnUnreadableFileKeepsItAside) {
    test::temp_home home;
    const std::string broken = R"({"gpu": "no", "hf_token": "hf_kept"})";
    write_settings_file(broken);
    // The old file fails to load because gpu is text, so saving copies it to settings.json.bad
    // before replacing it.
    ASSERT_TRUE(save_settings(default_settings()));
    auto aside = read_whole_file(home.data() / "settings.json.bad");
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, broken);
    std::filesystem::remove(home.data() / "settings.json.bad");
    ASSERT_TRUE(save_settings(default_settings()));  // a readable file is simply replaced
    EXPECT_FALSE(std::filesystem::exists(home.data() / "settings.json.bad"));
}

TEST(Settings, RecordReaderAnswersTheMismatch) {
    auto bad = settings_from_json(json::parse(R"({"gpu": "true"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: string \"true\", expected a boolean");
    auto missing_image = settings_from_json(json::parse(R"({"backend": "docker"})"));
    ASSERT_TRUE(missing_image);
    // A missing field takes its default value.
    EXPECT_EQ(missing_image->image, default_settings().image);
    // A plain number and a ten-element array are not settings records.
    EXPECT_FALSE(settings_from_json(json(5)));
    EXPECT_FALSE(settings_from_json(json::parse("[1,2,3,4,5,6,7,8,9,10]")));
}

TEST(Settings, DataFolderFollowsTheEnvironment) {
    test::temp_home home;
    // data_dir answers the temporary home's data folder and creates it.
    EXPECT_EQ(data_dir(), home.data());
    EXPECT_TRUE(std::filesystem::is_directory(home.data()));
    auto other = home.path() / "profile";
    std::filesystem::create_directory(other);
    ::setenv("USERPROFILE", other.c_str(), 1);
    // When USERPROFILE is set, its folder becomes the base of the data folder.
    EXPECT_EQ(data_dir(), other / ".kalvoren-agent");
    ::unsetenv("USERPROFILE");
    // With the variable unset again, models_dir lies under the home's data folder and is created.
    EXPECT_EQ(models_dir(), home.data() / "models");
    EXPECT_TRUE(std::filesystem::is_directory(home.data() / "models"));
}

}  // namespace
}  // namespace kva
