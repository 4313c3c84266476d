#pragma once
// Unpacking a downloaded archive (.zip or .tar.gz; the format is read from
// the content) into a folder.
#include <filesystem>

#include "base/result.hpp"

namespace kva {

// Unpacks `archive` into `folder` (created with its parents). Refuses, and
// stops at, an entry whose path is absolute or holds a ".." piece, and any
// write through a link, and devices; keeps file modes within the umask,
// never owners.
// The error is the file system's text for the folder, else the
// libarchive's description of what failed.
status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace kva
