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

// A process in a group of its own that runs `program` (the system's sleep
// by default, or a copy of it) for a long while.
child_process sleeper(const fs::path& program = "sleep") {
    child_launch launch;
    launch.argv = {program.string(), "1000"};
    launch.in = launch.out = launch.err = stdio::null;
    auto child = child_process::spawn(launch);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

// The system's sleep, as the system names the file a process runs.
fs::path system_sleep() {
    child_process probe = sleeper();
    fs::path program = executable_of(probe.pid()).value_or(fs::path());
    (void)probe.kill_group();
    (void)probe.wait();
    return program;
}

// A copy of the system's sleep at `at`: a program other than sleep as far
// as the system can tell, which a test may name as a model server.
fs::path copy_of_sleep(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(system_sleep(), at, fs::copy_options::overwrite_existing);
    return at;
}

// The identity of a process that has ended.
process_identity ended_process() {
    child_process child = sleeper();
    process_identity who = *process_identity_of(child.pid());
    (void)child.kill_group();
    (void)child.wait();
    return who;
}

// A note as a run writes it; `program` left out, as an earlier version wrote it.
void write_note(const process_identity& owner, const process_identity& server, const fs::path& program = {}) {
    fs::create_directories(data_dir() / "servers");
    json note{{"owner", identity_json(owner)}, {"server", identity_json(server)}};
    if (!program.empty()) note["executable"] = program.string();
    ASSERT_TRUE(replace_file_atomically(data_dir() / "servers" / (std::to_string(server.pid) + ".json"), note.dump()));
}

// A note of this run is written while the server runs, with the program it
// runs, and goes with it.
TEST(ServerRecords, ANoteLivesAsLongAsItsObject) {
    test::temp_home home;
    fs::path program = copy_of_sleep(data_dir() / "bin" / "llama.cpp" / "llama-server");
    child_process server = sleeper(program);
    fs::path file = data_dir() / "servers" / (std::to_string(server.pid()) + ".json");
    {
        auto record = server_record::note(server.pid());
        ASSERT_TRUE(record);
        auto note = parse_json_strict(*read_whole_file(file));
        ASSERT_TRUE(note);
        EXPECT_EQ((*note)["owner"], identity_json(this_process_identity()));
        EXPECT_EQ((*note)["server"], identity_json(*process_identity_of(server.pid())));
        EXPECT_EQ((*note)["executable"], fs::canonical(program).string());
        // This run still runs: the next start leaves its server and note alone.
        EXPECT_EQ(stop_servers_left_behind(), 0);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(*server.has_exited());
    }
    EXPECT_FALSE(fs::exists(file));
}

// What the next start does with each kind of note: only a server whose run
// is gone, which is still that very process and which runs a model server's
// program (the llama-server this data folder uses, or the one its note
// records) is ended. Any other process keeps running, whatever the note says.
TEST(ServerRecords, TheNextStartEndsOnlyTheModelServersOfRunsThatAreGone) {
    test::temp_home home;
    const fs::path installed = copy_of_sleep(data_dir() / "bin" / "llama.cpp" / "llama-server");
    const fs::path configured = copy_of_sleep(home.path() / "own" / "my-server");
    const fs::path earlier = copy_of_sleep(home.path() / "earlier" / "llama-server");
    Settings settings = default_settings();
    settings.llama_server = configured.string();
    ASSERT_TRUE(save_settings(settings));
    const fs::path sleep_program = system_sleep();
    struct row {
        const char* what;
        bool owner_gone;
        bool same_start;  // the note's start time is the running process's
        const fs::path& program;
        fs::path noted_program;  // none: a note of an earlier version
        bool ended;
        bool note_kept;
    };
    const row rows[] = {
        {"a killed run's server", true, true, installed, {}, true, false},
        {"a killed run's server, noted with its program", true, true, installed, installed, true, false},
        {"a killed run's server of the configured llama-server", true, true, configured, {}, true, false},
        {"a killed run's server of a llama-server no longer used", true, true, earlier, earlier, true, false},
        {"a pid taken over by another process", true, false, installed, {}, false, false},
        {"a server of a run that still runs", false, true, installed, {}, false, true},
        {"a process that is not a model server", true, true, sleep_program, {}, false, false},
        {"a process that is not a model server, noted as one", true, true, sleep_program, installed, false, false},
        {"a process that is not a model server, noted with its program", true, true, sleep_program, sleep_program, false, false},
        {"a program no longer used, noted without it", true, true, earlier, {}, false, false},
    };
    for (const row& r : rows) {
        child_process server = sleeper(r.program);
        process_identity noted = *process_identity_of(server.pid());
        if (!r.same_start) noted.start_ticks += 1;
        process_identity owner = r.owner_gone ? ended_process() : this_process_identity();
        write_note(owner, noted, r.noted_program);
        EXPECT_EQ(stop_servers_left_behind(), r.ended ? 1 : 0) << r.what;
        if (r.ended) {
            EXPECT_EQ(*server.wait(), 128 + 9) << r.what;
        } else {
            EXPECT_FALSE(*server.has_exited()) << r.what;
            (void)server.kill_group();
            (void)server.wait();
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
