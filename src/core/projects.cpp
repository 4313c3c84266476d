#include "core/projects.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "core/sessions.hpp"
#include "core/settings.hpp"
#include "core/stored_file.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/real_path.hpp"

namespace kva {
namespace fs = std::filesystem;

fs::path projects_path() { return data_dir() / "projects.json"; }

std::string project_id_for_path(std::string_view path) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : path) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

bool is_plain_project_id(std::string_view id) {
    return !id.empty() && id.find_first_of(std::string_view("/\\.:\0", 5)) == std::string_view::npos;
}

namespace {

result<Project> project_from_json(const json& value) {
    if (value.is_array()) {
        if (value.size() != 3) return fail("an array project needs exactly three members");
        for (const json& member : value)
            if (!member.is_string()) return fail("a project member is not a string");
        return Project{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
    }
    if (!value.is_object()) return fail("a project is neither an object nor an array");
    Project p;
    for (auto [key, field] : {std::pair{"id", &p.id}, std::pair{"name", &p.name}, std::pair{"path", &p.path}}) {
        auto it = value.find(key);
        if (it == value.end()) return fail(std::string("missing field `") + key + "`");
        if (!it->is_string()) return fail(json_type_mismatch(*it, "a string"));
        *field = it->get<std::string>();
    }
    return p;
}

bool is_project_key(std::string_view key) { return key == "id" || key == "name" || key == "path"; }

}  // namespace

result<std::vector<Project>> projects_from_text(std::string_view text) {
    // The projects are the objects inside the top array; only their own keys
    // count twice, an unknown member is skipped whatever it holds.
    json value = KVA_TRY(parse_json_strict(text, {2, is_project_key}));
    if (!value.is_array()) return fail(json_type_mismatch(value, "a sequence"));
    std::vector<Project> list;
    for (const json& element : value) list.push_back(KVA_TRY(project_from_json(element)));
    return list;
}

std::vector<Project> load_projects() {
    auto bytes = read_whole_file(projects_path());
    if (!bytes) return {};
    auto list = projects_from_text(*bytes);
    return list ? std::move(*list) : std::vector<Project>{};
}

ordered_json project_to_json(const Project& p) {
    ordered_json o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["path"] = p.path;
    return o;
}

std::string projects_file_text(const std::vector<Project>& list) {
    ordered_json array = ordered_json::array();
    for (const Project& p : list) array.push_back(project_to_json(p));
    return array.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

bool readable_projects(std::string_view bytes) { return projects_from_text(bytes).has_value(); }

// What an unreadable file leaves the user with, for its notice.
constexpr std::string_view unreadable_projects = "the list of workspaces started empty";

// A file that does not hold a valid list was read as empty; saving over it
// would drop every workspace it named, so it goes aside first. The caller
// holds the file's lock.
status replace_projects(const std::vector<Project>& list) {
    return replace_stored_file(projects_path(), projects_file_text(list), 0600, readable_projects, unreadable_projects);
}

// Every change to the list: the file is read fresh and replaced while its
// lock is held, so another instance's change in between is never lost.
// `change` answers whether the list is to be written.
template <class Change>
auto change_projects(Change change) -> decltype(change(std::declval<std::vector<Project>&>())) {
    fs::path path = projects_path();
    auto lock = lock_stored_file(path);
    if (!lock) return fail(lock.error());
    std::vector<Project> list = load_projects();
    return change(list);
}

// The folder's real path, or the system's text.
result<std::string> real_path_text(std::string_view path) { return utf8_lossy(KVA_TRY(real_path(std::string(path))).string()); }

}  // namespace

status save_projects(const std::vector<Project>& list) {
    auto lock = KVA_TRY(lock_stored_file(projects_path()));
    return replace_projects(list);
}

void set_aside_unreadable_projects() { (void)set_aside_if_unreadable(projects_path(), readable_projects, unreadable_projects); }

result<Project> add_project(std::string_view path) {
    bool holds_nul = path.find('\0') != std::string_view::npos;
    auto entry = holds_nul ? std::nullopt : entry_through_links(std::string(path));
    if (!entry || entry->kind != entry_kind::directory) return fail("not a directory");
    std::string real = KVA_TRY(real_path_text(path));

    return change_projects([&](std::vector<Project>& list) -> result<Project> {
        std::string id = project_id_for_path(real);
        for (const Project& p : list)
            if (p.id == id) return p;

        std::string name = fs::path(real).filename().string();
        if (name.empty()) name = real;  // the file system's root has no last name
        Project added{id, name, real};
        list.push_back(added);
        KVA_CHECK(replace_projects(list));
        return added;
    });
}

status remove_project(std::string_view id) {
    if (!is_plain_project_id(id)) return fail("unknown project");
    return change_projects([&](std::vector<Project>& list) -> status {
        std::erase_if(list, [&](const Project& p) { return p.id == id; });
        // Its chats go with it; a folder that cannot be removed is left behind.
        std::error_code ignored;
        fs::remove_all(sessions_dir(id), ignored);
        return replace_projects(list);
    });
}

status rename_project(std::string_view id, std::string_view name) {
    return change_projects([&](std::vector<Project>& list) -> status {
        for (Project& p : list) {
            if (p.id == id) {
                p.name = name;
                break;
            }
        }
        return replace_projects(list);
    });
}

}  // namespace kva
