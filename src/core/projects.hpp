#pragma once
// The list of trusted workspaces ("projects.json") and its four commands.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

struct Project {
    std::string id;
    std::string name;
    std::string path;  // the folder's real path, stored as first seen

    bool operator==(const Project&) const = default;
};

std::filesystem::path projects_path();

// 16 lower-case hex digits of the 64-bit FNV-1a hash of the path's bytes.
// The bytes are hashed as they stand: on this platform two folders whose
// names differ only in letter case are two different workspaces.
std::string project_id_for_path(std::string_view path);

// True for a workspace id that can name a folder of its own (sessions): not
// empty, and free of "/", "\", ".", ":" and NUL.
bool is_plain_project_id(std::string_view id);

// Never fails: a missing, unreadable or invalid file is an empty list.
std::vector<Project> load_projects();

// The strict reader behind load_projects: a JSON array whose elements are
// objects with string members id, name, path (other keys skipped) or arrays
// of exactly three strings. Any violation makes the whole text invalid.
result<std::vector<Project>> projects_from_text(std::string_view text);

// The exact stored text: pretty, two-space indentation, no final line break.
std::string projects_file_text(const std::vector<Project>& list);

ordered_json project_to_json(const Project& p);

// Replaces "projects.json", holding its lock. A file there that cannot be
// parsed is kept aside (its ".bad" copy) first, so its entries are never
// silently lost.
status save_projects(const std::vector<Project>& list);

// A start-up check: a "projects.json" that cannot be read is moved to its
// ".bad" copy now, with a notice, rather than replaced unseen by the next
// change.
void set_aside_unreadable_projects();

// Each change below reads the file afresh and replaces it while holding its
// lock ("projects.json.lock"), so two instances on one data folder keep
// each other's changes.

// Trusts a folder: the stored entry when it is already listed, else a new
// entry appended to the list.
result<Project> add_project(std::string_view path);

// Forgets a folder and removes its sessions ("unknown project" for an id
// that could not be one; an id that is not listed changes nothing).
status remove_project(std::string_view id);

// Gives the listed project `id` the name `name` (an unlisted id changes
// nothing).
status rename_project(std::string_view id, std::string_view name);

}  // namespace kva
