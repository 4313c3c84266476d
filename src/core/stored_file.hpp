#pragma once
// Reading and replacing the small files the program keeps in its data folder.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace kva {

// Moves an unparsable stored file aside ("<name>.bad") before it would be
// overwritten, so its content is never silently lost. Ignores failures.
void keep_unparsable_aside(const std::filesystem::path& path);

// Replaces a stored file as replace_file_atomically does. A present file that
// cannot be read or that `readable` refuses was taken by its reader for
// empty or default: it is kept aside first.
status replace_stored_file(const std::filesystem::path& path, std::string_view text, unsigned mode,
                           const std::function<bool(std::string_view)>& readable);

}  // namespace kva
