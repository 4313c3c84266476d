#include "models/server_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "support/temp_home.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;

json identity_json(const process_identity& who) { return json{{"boot", who.boot}, {"pid", who.pid}, {"start", who.start_ticks}}; }

child_process sleeper() {
    child_launch launch;
    launch.argv = {"sleep", "1000"};
    launch.in = launch.out = launch.err = stdio::null;
    auto child = child_process::spawn(launch);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

// The identity of a process that has ended.
process_identity ended_process() {
    child_process child = sleeper();
    process_identity who = *process_identity_of(child.pid());
    (void)child.kill_group();
    (void)child.wait();
    return who;
}

void write_note(const process_identity& owner, const process_identity& server) {
    fs::create_directories(data_dir() / "servers");
    json note{{"owner", identity_json(owner)}, {"server", identity_json(server)}};
    ASSERT_TRUE(replace_file_atomically(data_dir() / "servers" / (std::to_string(server.pid) + ".json"), note.dump()));
}

// A note of this run is written while the server runs and goes with it.
TEST(ServerRecords, ANoteLivesAsLongAsItsObject) {
    test::temp_home home;
    child_process server = sleeper();
    fs::path file = data_dir() / "servers" / (std::to_string(server.pid()) + ".json");
    {
        auto record = server_record::note(server.pid());
        ASSERT_TRUE(record);
        auto note = parse_json_strict(*read_whole_file(file));
        ASSERT_TRUE(note);
        EXPECT_EQ((*note)["owner"], identity_json(this_process_identity()));
        EXPECT_EQ((*note)["server"], identity_json(*process_identity_of(server.pid())));
        // This run still runs: the next start leaves its server and note alone.
        EXPECT_EQ(stop_servers_left_behind(), 0);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(*server.has_exited());
    }
    EXPECT_FALSE(fs::exists(file));
}

// What the next start does with each kind of note: only a server whose run
// is gone and which is still that very process is ended.
TEST(ServerRecords, TheNextStartEndsOnlyTheServersOfRunsThatAreGone) {
    test::temp_home home;
    struct row {
        const char* what;
        bool owner_gone;
        bool same_start;  // the note's start time is the running process's
        bool ended;
        bool note_kept;
    };
    const row rows[] = {
        {"a killed run's server", true, true, true, false},
        {"a pid taken over by another process", true, false, false, false},
        {"a server of a run that still runs", false, true, false, true},
    };
    for (const row& r : rows) {
        child_process server = sleeper();
        process_identity noted = *process_identity_of(server.pid());
        if (!r.same_start) noted.start_ticks += 1;
        process_identity owner = r.owner_gone ? ended_process() : this_process_identity();
        write_note(owner, noted);
        EXPECT_EQ(stop_servers_left_behind(), r.ended ? 1 : 0) << r.what;
        if (r.ended) {
            EXPECT_EQ(*server.wait(), 128 + 9) << r.what;
        } else {
            EXPECT_FALSE(*server.has_exited()) << r.what;
        }
        EXPECT_EQ(fs::exists(data_dir() / "servers" / (std::to_string(noted.pid) + ".json")), r.note_kept) << r.what;
        fs::remove_all(data_dir() / "servers");
    }
}

TEST(ServerRecords, UnreadableNotesAreDropped) {
    test::temp_home home;
    fs::create_directories(data_dir() / "servers");
    for (const char* text : {"{ torn", "[]", R"({"owner": 1, "server": {}})"})
        ASSERT_TRUE(replace_file_atomically(data_dir() / "servers" / (std::to_string(text[1]) + ".json"), text));
    EXPECT_EQ(stop_servers_left_behind(), 0);
    EXPECT_TRUE(fs::is_empty(data_dir() / "servers"));
}

}  // namespace
}  // namespace kva
