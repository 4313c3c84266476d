#pragma once
// Reading and replacing the small files the program keeps in its data folder.
//
// Two instances of the program may share one data folder, so every change
// of a stored file holds that file's lock ("<name>.lock" beside it, see
// platform/file_lock.hpp) from its read to its replace: a change made by
// the other instance in between is read, never written over.
//
// A stored file that cannot be read is never overwritten and never lost: it
// is moved to a copy of its own, "<name>.bad", or "<name>.bad.1", ".bad.2",
// … when earlier copies are there (an earlier copy is never replaced), and
// the user is told once, by a notice naming the file and its copy.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace kva {

// Whether a stored file's bytes read as what it should hold.
using stored_reader_check = std::function<bool(std::string_view)>;

// Waits for the lock that guards `path` (its lock file beside it).
result<file_lock> lock_stored_file(const std::filesystem::path& path);

// With the caller holding the file's lock: a present file that cannot be
// read or that `readable` refuses is moved to its next free ".bad" copy and
// a notice is recorded, "<path> could not be read: it was moved to <copy>;
// <consequence>.". Answers the copy; none when the file reads well, is
// missing, or could not be moved (it is then left as it is).
std::optional<std::filesystem::path> keep_unparsable_aside(const std::filesystem::path& path, const stored_reader_check& readable,
                                                           std::string_view consequence);

// keep_unparsable_aside holding the file's lock itself, so a file that
// another instance replaces meanwhile is judged by its new bytes.
std::optional<std::filesystem::path> set_aside_if_unreadable(const std::filesystem::path& path,
                                                             const stored_reader_check& readable, std::string_view consequence);

// With the caller holding the file's lock: replaces a stored file as
// replace_file_atomically does. A present file that cannot be read or that
// `readable` refuses was taken by its reader for empty or default: it is
// kept aside first (as keep_unparsable_aside does).
status replace_stored_file(const std::filesystem::path& path, std::string_view text, unsigned mode,
                           const stored_reader_check& readable, std::string_view consequence);

// The notices recorded since the last call, oldest first; each is answered
// once.
std::vector<std::string> take_stored_file_notices();

}  // namespace kva
