#pragma once
// The workspace path guard: every path that comes from the page or the model
// reaches the file system only through here, and never leads out of the
// workspace folder.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace kva {

// The real path of a listed workspace's folder. Errors: "unknown project"
// (not listed, or an id holding NUL), or the system's text when the folder
// cannot be resolved (removed, moved away).
result<std::filesystem::path> project_root(std::string_view project_id);

// A workspace id and a path relative to its folder ("/" and "\" both
// separate; leading separators are ignored; "." and ".." are applied to the
// text) give the real path of the target inside the workspace folder. A
// target that does not exist yet resolves when its folder exists. A name
// holding U+FFFD reaches the one entry whose name listings show that way
// (a name that is not UTF-8), or is refused as ambiguous when several are.
// Errors: "unknown project", "bad path" (also for a path holding NUL),
// "ambiguous name: …",
// "path escapes the project folder" (also for a dangling or looping link),
// or the system's text when the folder or target cannot be resolved.
result<std::filesystem::path> resolve_in_project(std::string_view project_id, std::string_view relative_path);

// Like resolve_in_project (the same checks and errors first), but when the
// path's last name is a symbolic link it answers the link itself (its real
// folder joined with its name) instead of where it leads: for removing or
// renaming an entry rather than what it points to.
result<std::filesystem::path> locate_in_project(std::string_view project_id, std::string_view relative_path);

// True when `target` is `root` or lies under it, compared name by name
// (never as text: /work/app does not contain /work/app2). Both must already
// be real paths.
bool path_is_inside(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace kva
