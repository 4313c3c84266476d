#pragma once
// Files and folders as the rest of the program needs them, named for what
// they do; the system calls behind them stay here.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

// `unknown` only where a folder's listing does not say (look at the entry).
enum class entry_kind : unsigned char { file, directory, link, other, unknown };

struct entry_info {
    entry_kind kind;
    std::uint64_t size;  // in bytes (a link's own size when not followed)
};

// The entry that `path` names, a final link not followed; none when there is
// no such entry or it cannot be looked at.
std::optional<entry_info> entry_at(const std::filesystem::path& path);

// The same through links: what a final link leads to.
std::optional<entry_info> entry_through_links(const std::filesystem::path& path);

// Opens a file for reading without ever blocking (a FIFO opens at once);
// only a regular file is accepted: the system's text for a folder ("Is a
// directory") or any other kind ("Invalid argument").
result<unique_fd> open_regular_file(const std::filesystem::path& path);

// A regular file's bytes (opened as above), read to its end or until more
// than `at_most` bytes have come (the caller sees the larger size).
result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::size_t at_most = std::numeric_limits<std::size_t>::max());

// Replaces a regular file's content with `bytes`, creating it when it is
// missing: the bytes go to a new file beside it that is renamed over it, so
// any failure (a full disk) leaves the old file byte for byte and answers
// the system's text. The file keeps its mode (and owner, where allowed); a
// final link is never written through (ELOOP), nor a folder (EISDIR) or any
// other kind (EINVAL); a file we may not write is refused (EACCES).
status overwrite_regular_file(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file where there is nothing yet (not even a link).
status create_new_file(const std::filesystem::path& path);

// Replaces `path` with `text` so that a crash leaves either the old or the
// new file, never a torn one: a temporary file beside it, flushed, renamed.
// `mode` applies to a newly created file; an existing file keeps its mode.
status replace_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

// Removes one entry that is not a folder (a link itself, never its target).
status remove_file(const std::filesystem::path& path);

// Renames an entry (a link itself), replacing what `to` names when allowed.
status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames an entry to a name where there is nothing yet: EEXIST, never a
// replaced entry, when `to` is taken.
status rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The raw names in a folder, "." and ".." left out, in the folder's order.
result<std::vector<std::string>> folder_names(const std::filesystem::path& folder);

}  // namespace kva
