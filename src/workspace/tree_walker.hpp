#pragma once
// The two walks over a workspace behind the agent's `search` and
// `find_files`. Both go depth first in listing order, skip the walk's hidden
// names, follow links only to places inside the workspace folder (a link that
// leads out or nowhere is a file that cannot be read: find lists its name,
// search passes it over), walk every folder at most once (so link cycles
// end), and never fail: what cannot be listed or read is passed over without
// a word.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kva {

inline constexpr size_t search_hit_limit = 100;
inline constexpr std::uint64_t search_file_size_limit = 2000000;  // files below this size are read
inline constexpr size_t find_path_limit = 5000;                   // tested before a folder is listed

// Names the walks and list_dir pass over, files and folders alike: any name
// that begins with ".", "target" and "node_modules" (whole name, case included).
bool is_skipped_walk_name(std::string_view name);

// A path as a hit line names it: as it is, unless a reader that splits
// "path:line: text" at the first ":<digits>: " could take it for another
// path (it holds such a run or a line break, or starts with a double quote):
// then as a JSON string.
std::string hit_path(std::string_view path);

// Appends "path:line: text" (the path as hit_path gives it) for each line (numbered from 1, trimmed at both
// ends) that contains `query`, in the UTF-8 regular files below `base` listed
// under the size limit; stops at the hit limit. `base` must be a real path.
void search_walk(const std::filesystem::path& base, std::string_view query, std::vector<std::string>& hits);

// Appends the "/"-separated path, relative to `base`, of every file below it
// whose lower-cased name contains `lower_pattern`. A folder is not listed once
// `paths` holds find_path_limit paths. `base` must be a real path.
void find_walk(const std::filesystem::path& base, std::string_view lower_pattern, std::vector<std::string>& paths);

}  // namespace kva
