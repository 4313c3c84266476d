#include "models/server_records.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "models/runtime_installer.hpp"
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

// The programs a noted process must run to be ended as a model server: the
// llama-server this data folder uses now (the setting, else the installed
// copy) and the one the note records having started, when that is a
// llama-server too. A note written before notes recorded their program is
// judged by the first two alone.
std::vector<fs::path> model_server_programs(const json& note) {
    std::vector<fs::path> programs;
    if (std::string configured = load_settings().llama_server; !configured.empty()) programs.emplace_back(configured);
    if (auto installed = installed_llama_server()) programs.push_back(std::move(*installed));
    auto noted = note.find("executable");
    if (noted != note.end() && noted->is_string()) {
        fs::path program = noted->get<std::string>();
        if (program.filename() == llama_server_name) programs.push_back(std::move(program));
    }
    return programs;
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
    if (kill_group_led_by(*server, model_server_programs(*note))) ++ended;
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
    // The program it runs, so that the next start ends it only while it runs that.
    if (auto program = executable_of(pid)) note["executable"] = program->string();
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
