#pragma once
// Reading and replacing the small files the program keeps in its data folder.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"

namespace kva {

// Replaces `path` with `text` so that a crash leaves either the old or the
// new file, never a torn one: a temporary file beside it, flushed, renamed.
// `mode` applies to a newly created file; an existing file keeps its mode.
status write_file_atomically(const std::filesystem::path& path, std::string_view text,
                             mode_t mode = 0644);

// The whole file as bytes; an error text when it cannot be read.
result<std::string> read_whole_file(const std::filesystem::path& path);

// Moves an unparsable stored file aside ("<name>.bad") before it would be
// overwritten, so its content is never silently lost. Ignores failures.
void keep_unparsable_aside(const std::filesystem::path& path);

// Replaces a stored file as write_file_atomically does. A present file that
// cannot be read or that `readable` refuses was taken by its reader for
// empty or default: it is kept aside first.
status replace_stored_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
                           const std::function<bool(std::string_view)>& readable);

}  // namespace kva
