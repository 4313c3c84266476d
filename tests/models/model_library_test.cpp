/*
 * Tests for the models-folder listing, the id-to-path mapping, the local_models command and the
 * cached listing, each inside a fresh temp_home whose models folder starts out missing.
 * list_local_models walks the folder and returns LocalModel records of id, name and byte size.
 * model_path_for_id checks an id and joins it to the folder, and ids taken from a listing map back
 * to their files. local_models_cache is compared against a fresh listing after each change to the
 * folder.
 */
#include "models/model_library.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/app_state.hpp"
#include "bridge/commands.hpp"
#include "models/model_test_support.hpp"
#include "support/recording_handle.hpp"

namespace kva {
namespace {

using test::temp_home;
using test::write_file;
namespace fs = std::filesystem;

// Listing an absent folder creates it rather than failing, so the folder exists after the first
// call.
TEST(ModelLibrary, MissingModelsFolderIsCreatedAndListsNothing) {
    temp_home home;
    ASSERT_FALSE(fs::exists(home.models()));
    EXPECT_TRUE(list_local_models().empty());
    EXPECT_TRUE(fs::is_directory(home.models()));
}

// Only the exact lower-case ".gguf" suffix counts, the name drops that suffix, and ids sort by
// bytes, so "B/a.gguf" comes before "a/b.gguf" because upper-case letters sort lower.
TEST(ModelLibrary, ListsOnlyGgufFilesSortedByIdBytewise) {
    temp_home home;
    fs::path m = home.models();
    write_file(m / "A.GGUF", "x");              // other letter case: not a model
    write_file(m / "b.part", "x");              // unfinished download
    write_file(m / ".gguf", "x");               // a name whose only dot leads has no extension
    write_file(m / "o/r/sub/x.gguf", "12345");  // nested
    write_file(m / "y.gguf/inner.gguf", "ab");  // a folder named like a model is walked into
    write_file(m / "b/z.gguf", "");
    write_file(m / "B/a.gguf", "");
    write_file(m / "a/b.gguf", "");
    write_file(m / "a/model.Q4_K_M.gguf", "");
    write_file(m / "a/c.gguf.part", "");

    // Sizes are the file lengths in bytes: "12345" gives 5 and "ab" gives 2.
    std::vector<LocalModel> expected = {
        {"B/a.gguf", "a", 0}, {"a/b.gguf", "b", 0},       {"a/model.Q4_K_M.gguf", "model.Q4_K_M", 0},
        {"b/z.gguf", "z", 0}, {"o/r/sub/x.gguf", "x", 5}, {"y.gguf/inner.gguf", "inner", 2},
    };
    EXPECT_EQ(list_local_models(), expected);
}

// A folder link is followed and its files are listed under the link's path, while the link back to
// the root adds no second "top.gguf".
TEST(ModelLibrary, WalksLinkedFoldersButNeverLoops) {
    temp_home home;
    fs::path m = home.models();
    write_file(m / "top.gguf", "1");
    write_file(home.path() / "elsewhere/far.gguf", "22");
    fs::create_directory_symlink(home.path() / "elsewhere", m / "linked");
    fs::create_directories(m / "deep");
    fs::create_directory_symlink(m, m / "deep/up");  // leads back to the root

    std::vector<LocalModel> expected = {
        {"linked/far.gguf", "far", 2},
        {"top.gguf", "top", 1},
    };
    EXPECT_EQ(list_local_models(), expected);
}

// Ids that are empty, absolute, end in a separator, hold empty, "." or ".." segments split by "/"
// or "\\", start with a drive letter or hold a ":" are refused, while a single inner backslash is
// still allowed (see the listed "weird\\name").
TEST(ModelLibrary, ModelPathForIdRefusesIdsThatLeaveOrBendTheFolder) {
    temp_home home;
    const char* refused[] = {
        "",         "/",  "/abs.gguf", "o/r/",       "o//m.gguf",       "o\\\\m.gguf",   "\\x.gguf",
        "x.gguf\\", ".",  "..",        "../m.gguf",  "o/../m.gguf",     "o\\..\\m.gguf", "o\\.\\m.gguf",
        "./m.gguf", "C:", "C:/m.gguf", "C:\\m.gguf", "o/m.gguf:stream",
    };
    for (const char* id : refused) {
        auto path = model_path_for_id(id);
        // On failure the message dereferences the path that was returned, so the assertion text
        // shows what a wrongly accepted id mapped to.
        ASSERT_FALSE(path) << "id '" << id << "' gave " << path->string();
        EXPECT_EQ(path.error(), "bad model id") << id;
    }
    // The length argument keeps the embedded NUL, which a plain C string would cut off at "o/m".
    std::string with_nul("o/m\0.gguf", 9);
    EXPECT_EQ(model_path_for_id(with_nul).error(), "bad model id");
}

// Leading dots are fine inside a segment that is not "." or "..", and the file need not exist yet.
TEST(ModelLibrary, ModelPathForIdJoinsTheIdToTheModelsFolder) {
    temp_home home;
    struct {
        const char* id;
        const char* relative;
    } cases[] = {
        {"o/r/m.gguf", "o/r/m.gguf"},
        {"m.gguf", "m.gguf"},
        {"...gguf", "...gguf"},
        {"o/.hidden/m.gguf", "o/.hidden/m.gguf"},
        {"not-downloaded-yet.gguf", "not-downloaded-yet.gguf"},
    };
    for (const auto& c : cases) {
        auto path = model_path_for_id(c.id);
        ASSERT_TRUE(path) << c.id;
        EXPECT_EQ(*path, home.models() / c.relative);
    }
}

// A backslash that is part of a file name survives the round trip from listing to path unchanged.
TEST(ModelLibrary, AListedIdMapsBackToItsFile) {
    temp_home home;
    write_file(home.models() / "org/repo/weird\\name.gguf", "abc");
    auto listed = list_local_models();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "org/repo/weird\\name.gguf");
    auto path = model_path_for_id(listed[0].id);
    ASSERT_TRUE(path);
    EXPECT_EQ(test::read_file(*path), "abc");
}

// The command answers a JSON array whose records keep the field order id, name, size.
TEST(ModelLibrary, LocalModelsCommandAnswersRecordsInFieldOrder) {
    temp_home home;
    write_file(home.models() / "o/r/m.gguf", "1234");
    App app{};
    test::recording_handle handle;
    command_env env{app, handle};
    json payload = json::object();
    auto answer = local_models_command(command_args("local_models", payload), env);
    ASSERT_TRUE(answer);
    EXPECT_EQ(to_compact(*answer), R"([{"id":"o/r/m.gguf","name":"m","size":4}])");
}

// Each case first lets the cache read the current listing, then changes one folder and checks that
// the cache notices.
TEST(ModelLibrary, TheKeptListingFollowsEveryFileAddedRemovedOrRenamedInAnyFolder) {
    temp_home home;
    write_file(home.models() / "a.gguf", "g");
    write_file(home.models() / "o/r/b.gguf", "g");
    fs::create_directories(home.models() / "empty");
    // Every folder's time is put in the past and moved again after each change
    // (to another past time): only a comparison of the folders' times can tell.
    auto age_folders = [&](int step) {
        // Step 2 sets every folder to an hour ago plus 2 s, and after the change step 3 sets them
        // to plus 3 s, so every time stays in the past and differs from the one the cache last
        // saw.
        auto past = fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(step);
        fs::last_write_time(home.models(), past);
        for (auto& entry : fs::recursive_directory_iterator(home.models()))
            if (entry.is_directory()) fs::last_write_time(entry.path(), past);
    };
    auto ids = [](const std::vector<LocalModel>& models) {
        std::vector<std::string> out;
        for (const auto& m : models) out.push_back(m.id);
        return out;
    };
    struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"a file added at the top", [&] { write_file(home.models() / "c.gguf", "g"); }},
        {"a file added deep down", [&] { write_file(home.models() / "o/r/d.gguf", "g"); }},
        {"a file added in an empty folder", [&] { write_file(home.models() / "empty/e.gguf", "g"); }},
        {"a new folder with a file", [&] { write_file(home.models() / "n/m/f.gguf", "g"); }},
        {"a file removed", [&] { fs::remove(home.models() / "o/r/b.gguf"); }},
        {"a file renamed", [&] { fs::rename(home.models() / "a.gguf", home.models() / "o/a2.gguf"); }},
    };
    // The one cache is used for every case, so each check depends on what the cache stored in the
    // case before.
    local_models_cache cache;
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        age_folders(step += 2);
        // The aging above gives the folders a new time, so the cache must re-read the folder here
        // and then match the fresh listing.
        EXPECT_EQ(ids(*cache.get()), ids(list_local_models()));  // kept from here on
        c.change();
        age_folders(step + 1);
        // The change moved a folder's time to now, and aging then moved it to a different past
        // time, so only a changed folder time can show the cache that something changed.
        EXPECT_EQ(ids(*cache.get()), ids(list_local_models()));
    }
}

}  // namespace
}  // namespace kva
