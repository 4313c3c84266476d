#pragma once
// The explorer's and editor's access to a workspace: list one folder, read,
// write, create, delete and rename. Every path goes through the guard first.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kva {

// Files over this size are not opened as text.
inline constexpr std::uint64_t max_text_file_size = 4000000;

struct FsEntry {
    std::string name;
    std::string path;  // relative to the workspace folder, "/" separated
    bool dir = false;  // a folder that is not a link
    std::uint64_t size = 0;
};

// Names never listed, whatever their kind (compared whole, case included).
bool is_hidden_tree_name(std::string_view name);

// One folder's entries, folders first, then by lower-cased name; `prefix` is
// put before each name in `path`.
result<std::vector<FsEntry>> list_folder(const std::filesystem::path& folder, std::string_view prefix);

// Creates the folders above `path` that do not exist yet.
status make_parent_folders(const std::filesystem::path& path);

// Replaces a file's content without following a link in its last name and
// without blocking on anything but a regular file.
status write_text_file(const std::filesystem::path& file, std::string_view content);

// The text of a file of at most max_text_file_size bytes; "file too large
// to open", or "not a text file" for any failure to read it as UTF-8.
result<std::string> read_text_file(const std::filesystem::path& file);

// The entries of the folder `path` of the workspace `project`, their paths
// relative to the workspace folder.
result<std::vector<FsEntry>> list_project_folder(std::string_view project, std::string_view path);
// The text of a workspace file, as read_text_file reads it.
result<std::string> read_project_text(std::string_view project, std::string_view path);
// Replaces (or creates, with its folders) a workspace file.
status write_project_text(std::string_view project, std::string_view path, std::string_view content);
// Creates an empty file, or a folder when `dir` ("already exists" when
// something is there).
status create_project_entry(std::string_view project, std::string_view path, bool dir);
// Removes an entry (a folder with everything inside; a link itself, never
// where it leads); the workspace folder itself is a "bad path".
status delete_project_entry(std::string_view project, std::string_view path);
// Renames an entry inside the workspace, as delete_project_entry finds it.
status rename_project_entry(std::string_view project, std::string_view from, std::string_view to);

}  // namespace kva
