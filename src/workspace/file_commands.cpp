/*
 * Carries out the explorer's and editor's requests inside one workspace. Each project-level
 * function first maps its path through the guard, then hands the resulting absolute path to a
 * plain helper. Reading and writing use resolve_in_project; delete and rename use
 * locate_in_project through locate_entry. Listing gathers entries with lower-cased sort keys and
 * orders them folders first. Reading caps the size and checks UTF-8, writing creates missing
 * parent folders first, and std::filesystem errors become failure texts through os_error_text.
 */
#include "workspace/file_commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/tool_text.hpp"

namespace kva {
namespace fs = std::filesystem;

namespace {

// Checked against every listed entry, folder or file, by exact whole-name match.
constexpr std::array<std::string_view, 8> hidden_tree_names = {"node_modules", "target", "dist",  "build",
                                                               ".git",         "vendor", "_deps", "__pycache__"};

// Strips leading and trailing slashes and backslashes, so "/src/lib/" gives "src/lib". An empty or
// all-separator path gives the empty prefix, and root entries then get their bare names as paths.
std::string_view trim_separators(std::string_view path) {
    size_t first = path.find_first_not_of("/\\");
    if (first == std::string_view::npos) return {};
    size_t last = path.find_last_not_of("/\\");
    return path.substr(first, last - first + 1);
}

}  // namespace

status make_parent_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

bool is_hidden_tree_name(std::string_view name) {
    return std::find(hidden_tree_names.begin(), hidden_tree_names.end(), name) != hidden_tree_names.end();
}

result<std::vector<FsEntry>> list_folder(const fs::path& folder, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // Only a folder that cannot be opened fails the listing.
    if (ec) return fail(os_error_text(ec));

    struct keyed {
        FsEntry entry;
        std::string key;
    };
    std::vector<keyed> listed;
    // An error while stepping ends the loop quietly, and the entries gathered so far are still
    // answered.
    for (; !ec && it != end; it.increment(ec)) {
        // An entry that went away or cannot be looked at is left out.
        auto info = entry_at(it->path());
        if (!info) continue;
        FsEntry e;
        e.name = utf8_lossy(it->path().filename().native());
        if (is_hidden_tree_name(e.name)) continue;
        e.path = prefix.empty() ? e.name : std::string(prefix) + "/" + e.name;
        e.dir = info->kind == entry_kind::directory;
        e.size = e.dir ? 0 : info->size;
        std::string key = unicode_lower(e.name);  // the same for every user locale
        listed.push_back({std::move(e), std::move(key)});
    }
    // Stable, so names with the same lower-cased key, such as "Readme" and "README", keep the
    // order the directory gave them.
    std::stable_sort(listed.begin(), listed.end(), [](const keyed& a, const keyed& b) {
        if (a.entry.dir != b.entry.dir) return a.entry.dir;
        return a.key < b.key;
    });
    std::vector<FsEntry> entries;
    entries.reserve(listed.size());
    for (keyed& k : listed) entries.push_back(std::move(k.entry));
    return entries;
}

status write_text_file(const fs::path& file, std::string_view content) { return overwrite_regular_file(file, content); }

result<std::string> read_text_file(const fs::path& file) {
    // Looks through links and refuses an oversized file before any byte is read.
    if (auto info = entry_through_links(file); info && info->size > max_text_file_size) return fail("file too large to open");
    // Regular files only: never blocks on a FIFO. A file that grew past the
    // limit since is read no further than that.
    auto bytes = read_whole_file(file, max_text_file_size);
    // Also catches a file that grew after the size check above.
    if (bytes && bytes->size() > max_text_file_size) return fail("file too large to open");
    // Any read failure, a non-regular file included, is reported as "not a text file", just like
    // invalid UTF-8.
    if (!bytes || !is_valid_utf8(*bytes)) return fail("not a text file");
    return std::move(*bytes);
}

result<std::vector<FsEntry>> list_project_folder(std::string_view project, std::string_view path) {
    fs::path folder = KVA_TRY(resolve_in_project(project, path));
    return list_folder(folder, trim_separators(path));
}

result<std::string> read_project_text(std::string_view project, std::string_view path) {
    fs::path file = KVA_TRY(resolve_in_project(project, path));
    return read_text_file(file);
}

status write_project_text(std::string_view project, std::string_view path, std::string_view content) {
    fs::path file = KVA_TRY(resolve_in_project(project, path));
    KVA_CHECK(make_parent_folders(file));
    return write_text_file(file, content);
}

status create_project_entry(std::string_view project, std::string_view path, bool dir) {
    fs::path target = KVA_TRY(resolve_in_project(project, path));
    // Anything entry_at finds at the path blocks the create, whatever its kind.
    if (entry_at(target)) return fail("already exists");
    if (dir) {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) return fail(os_error_text(ec));
        return {};
    }
    KVA_CHECK(make_parent_folders(target));
    return create_new_file(target);
}

// The entry a delete or rename acts on: a link itself rather than where it
// leads, and never the workspace folder.
static result<fs::path> locate_entry(std::string_view project, std::string_view path) {
    fs::path root = KVA_TRY(project_root(project));
    fs::path entry = KVA_TRY(locate_in_project(project, path));
    // Refusing the workspace folder itself keeps delete_project_entry from removing the whole
    // workspace.
    if (entry == root) return fail("bad path");
    return entry;
}

status delete_project_entry(std::string_view project, std::string_view path) {
    fs::path entry = KVA_TRY(locate_entry(project, path));
    // Only an entry that entry_at reports as a directory goes through remove_all. Files and links
    // go through remove_file.
    if (auto info = entry_at(entry); info && info->kind == entry_kind::directory) {
        std::error_code ec;
        fs::remove_all(entry, ec);  // links inside are removed, not followed
        if (ec) return fail(os_error_text(ec));
        return {};
    }
    return remove_file(entry);
}

status rename_project_entry(std::string_view project, std::string_view from, std::string_view to) {
    fs::path source = KVA_TRY(locate_entry(project, from));
    // Both ends are located the same way, so neither may be the workspace folder, and a link at
    // either end is the link itself.
    fs::path destination = KVA_TRY(locate_entry(project, to));
    return rename_entry(source, destination);
}

}  // namespace kva
