// The data folder's stored files as a start of the program meets them: a
// file that cannot be read is moved to a copy of its own (never one already
// there), the good data around it is kept, and the user is told once.
#include "core/stored_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/projects.hpp"
#include "core/sessions.hpp"
#include "core/settings.hpp"
#include "workspace/workspace_fixture.hpp"

namespace kva::workspace_tests {
namespace {

class StoredFiles : public home_test {
protected:
    void SetUp() override {
        home_test::SetUp();
        (void)take_stored_file_notices();  // none left by an earlier test of this process
    }

    // What a start does before the page reads anything, then the page's
    // first reads (the session list of the workspace on screen).
    void start() {
        set_aside_unreadable_settings();
        set_aside_unreadable_projects();
        ASSERT_TRUE(project_sessions("p1"));
    }
};

const Project good_project{"aa", "kept", "/kept"};
const Session good_session{"good", "kept", 5, json::array()};

TEST_F(StoredFiles, AnUnreadableFileGoesToAFreshCopyOnceToldAndTheGoodDataStays) {
    const fs::path settings = data() / "settings.json", projects = data() / "projects.json",
                   session = data() / "sessions" / "p1" / "chat.json";
    Settings stored = default_settings();
    stored.system_prompt = "be brief";
    struct {
        const char* name;
        fs::path file;
        std::string first, second;  // two incidents, one per start
    } cases[] = {
        {"settings, truncated then empty", settings, R"({"backend": "native", "hf_token": "hf_sec)", ""},
        {"settings, empty then truncated", settings, "", "{"},
        {"projects, truncated then empty", projects, R"([{"id": "aa", "name": "ke)", ""},
        {"projects, empty then truncated", projects, "", "["},
        {"session, truncated then empty", session, R"({"id":"chat","title":"t","upd)", ""},
        {"session, empty then truncated", session, "", "{\"id\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        // The good data beside the broken file.
        if (c.file != settings) {
            ASSERT_TRUE(save_settings(stored));
        }
        if (c.file != projects) {
            ASSERT_TRUE(save_projects({good_project}));
        }
        ASSERT_TRUE(save_session("p1", good_session));

        const std::string incidents[] = {c.first, c.second};
        for (int n = 0; n < 2; ++n) {
            write(c.file, incidents[n]);
            start();
            fs::path copy = c.file;
            copy += n == 0 ? ".bad" : ".bad.1";
            EXPECT_FALSE(fs::exists(c.file)) << "incident " << n;
            EXPECT_EQ(read(copy), incidents[n]) << "incident " << n;
            std::vector<std::string> notices = take_stored_file_notices();
            ASSERT_EQ(notices.size(), 1u) << "incident " << n;
            EXPECT_NE(notices[0].find(c.file.string() + " could not be read"), std::string::npos) << notices[0];
            EXPECT_NE(notices[0].find("moved to " + copy.string() + ";"), std::string::npos) << notices[0];
            EXPECT_EQ(notices[0].find("hf_sec"), std::string::npos) << "the file's bytes stay out of the notice";
            start();
            EXPECT_TRUE(take_stored_file_notices().empty()) << "told once";
        }
        // The first incident's copy is still the first incident's.
        fs::path first_copy = c.file;
        first_copy += ".bad";
        EXPECT_EQ(read(first_copy), c.first);

        if (c.file != settings) {
            EXPECT_EQ(load_settings(), stored);
        }
        if (c.file != projects) {
            EXPECT_EQ(load_projects(), std::vector<Project>{good_project});
        }
        auto sessions = project_sessions("p1");
        ASSERT_TRUE(sessions);
        EXPECT_EQ(*sessions, std::vector<Session>{good_session});
    }
}

TEST_F(StoredFiles, ASaveOverAnUnreadableFileKeepsEveryEarlierCopy) {
    const fs::path file = data() / "settings.json";
    write(data() / "settings.json.bad", "first");
    write(data() / "settings.json.bad.1", "second");
    write(file, "third");
    ASSERT_TRUE(save_settings(default_settings()));
    EXPECT_EQ(read(data() / "settings.json.bad"), "first");
    EXPECT_EQ(read(data() / "settings.json.bad.1"), "second");
    EXPECT_EQ(read(data() / "settings.json.bad.2"), "third");
    EXPECT_EQ(load_settings(), default_settings());
    std::vector<std::string> notices = take_stored_file_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("settings.json.bad.2"), std::string::npos) << notices[0];
}

TEST_F(StoredFiles, OnlySessionFilesThisProgramWritesAreToldOf) {
    // A copy kept earlier, a temporary file mid-write and the user's own
    // file are not sessions that went missing.
    for (const char* name : {"chat.json.bad", "chat.json.tmp12-0", "notes.txt"}) write(data() / "sessions" / "p1" / name, "{");
    ASSERT_TRUE(project_sessions("p1"));
    EXPECT_TRUE(take_stored_file_notices().empty());
    EXPECT_TRUE(fs::exists(data() / "sessions" / "p1" / "chat.json.tmp12-0"));
}

TEST_F(StoredFiles, EveryChangeLeavesItsLockFileBesideTheFile) {
    fs::path dir = home / "code" / "app";
    fs::create_directories(dir);
    ASSERT_TRUE(add_project(dir.string()));
    ASSERT_TRUE(save_settings(default_settings()));
    ASSERT_TRUE(save_session("p1", good_session));
    for (const fs::path& lock : {data() / "projects.json.lock", data() / "settings.json.lock", data() / "sessions" / "p1.lock"})
        EXPECT_TRUE(fs::is_regular_file(lock)) << lock;
}

TEST_F(StoredFiles, AChangeWaitsForTheLockAndGivesUpOnAStuckHolder) {
    fs::path dir = home / "code" / "app";
    fs::create_directories(dir);
    // This process's own lock on another descriptor is held as another
    // instance's would be.
    fs::create_directories(data());
    std::optional<file_lock> held;
    auto taken = file_lock::hold(data() / "projects.json.lock");
    ASSERT_TRUE(taken);
    held.emplace(std::move(*taken));
    auto again = file_lock::try_hold(data() / "projects.json.lock");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_TRUE(file_lock::held_elsewhere(data() / "projects.json.lock"));
    auto waited = file_lock::hold(data() / "projects.json.lock", std::chrono::milliseconds(50));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "projects.json.lock is held by another process for too long");
    held.reset();
    EXPECT_FALSE(file_lock::held_elsewhere(data() / "projects.json.lock"));
    EXPECT_TRUE(add_project(dir.string()));
}

}  // namespace
}  // namespace kva::workspace_tests
