#include "models/server_records.hpp"

#include <string>
#include <system_error>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/process_identity.hpp"

namespace kva {
namespace fs = std::filesystem;

namespace {

fs::path records_folder() { return data_dir() / "servers"; }

json identity_json(const process_identity& who) { return json{{"boot", who.boot}, {"pid", who.pid}, {"start", who.start_ticks}}; }

std::optional<process_identity> identity_from(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto boot = j.find("boot");
    auto pid = j.find("pid");
    auto start = j.find("start");
    if (boot == j.end() || pid == j.end() || start == j.end()) return std::nullopt;
    if (!boot->is_string() || !pid->is_number_integer() || !start->is_number_unsigned()) return std::nullopt;
    return process_identity{boot->get<std::string>(), pid->get<std::int64_t>(), start->get<std::uint64_t>()};
}

// Ends the server one note names when the run that wrote it is gone; true
// when the note has served its purpose and can go.
bool settle(const fs::path& file, int& ended) {
    auto text = read_whole_file(file, 64 * 1024);
    if (!text) return false;
    auto note = parse_json_strict(*text);
    if (!note || !note->is_object()) return true;  // a torn or foreign file: nothing to act on
    auto owner = identity_from(note->value("owner", json()));
    auto server = identity_from(note->value("server", json()));
    if (!owner || !server) return true;
    if (still_runs(*owner)) return false;  // its run ends its servers itself
    if (kill_group_led_by(*server)) ++ended;
    return true;
}

}  // namespace

std::unique_ptr<server_record> server_record::note(int pid) {
    auto server = process_identity_of(pid);
    if (!server) return nullptr;
    std::error_code ec;
    fs::create_directories(records_folder(), ec);
    fs::path file = records_folder() / (std::to_string(pid) + ".json");
    json note{{"owner", identity_json(this_process_identity())}, {"server", identity_json(*server)}};
    if (!replace_file_atomically(file, note.dump(), 0600)) return nullptr;
    return std::unique_ptr<server_record>(new server_record(std::move(file)));
}

server_record::~server_record() { (void)remove_file(file_); }

int stop_servers_left_behind() {
    int ended = 0;
    auto names = folder_names(records_folder());
    if (!names) return 0;
    for (const std::string& name : *names) {
        if (!name.ends_with(".json")) continue;
        fs::path file = records_folder() / name;
        if (settle(file, ended)) (void)remove_file(file);
    }
    return ended;
}

}  // namespace kva
