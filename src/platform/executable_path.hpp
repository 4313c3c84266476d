#pragma once
// Where the running program's file is.
#include <filesystem>

#include "base/result.hpp"

namespace kva {

// The running executable's full path, read from /proc/self/exe on the first
// call and kept from then on: call it at start-up, before anything renames
// the file (after a rename the system reports the new name). The error is
// the system's text.
result<std::filesystem::path> executable_path();

}  // namespace kva
