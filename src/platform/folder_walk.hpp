#pragma once
// What a walk down a folder tree needs from the system: folders read in one
// go through their descriptors, entries opened and looked at relative to
// their folder so that no final link is followed on the way.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

// One folder's entries, "." and ".." left out.
struct folder_listing {
    std::string names;                                          // NUL-terminated names, back to back
    std::vector<std::pair<std::uint32_t, entry_kind>> entries;  // offset in names, kind as listed
};

// Reads every entry of the open folder `folder` into `out`, using `buffer`
// for the system's records. False when the folder could not be read at all
// (an error after some entries keeps those and answers true).
bool read_folder(int folder, std::vector<char>& buffer, folder_listing& out);

// A folder by its path (links followed); an invalid descriptor on failure.
unique_fd open_folder(const std::filesystem::path& path);
// A folder inside `folder`, never through a link.
unique_fd open_folder_in(int folder, const char* name);
// A file for reading, never blocking on a FIFO: by its path (links followed),
// or inside `folder` and never through a link.
unique_fd open_file_for_reading(const char* path);
unique_fd open_file_in(int folder, const char* name);

// The kind of the entry `name` inside `folder` itself (a link is a link).
std::optional<entry_kind> entry_kind_in(int folder, const char* name);

// What makes a file or folder the same one by any path.
struct file_identity {
    std::uint64_t device;
    std::uint64_t inode;
    auto operator<=>(const file_identity&) const = default;
};
std::optional<file_identity> identity_of(int fd);

// The size of the open file when it is a regular file; none otherwise.
std::optional<std::uint64_t> regular_file_size(int fd);

}  // namespace kva
