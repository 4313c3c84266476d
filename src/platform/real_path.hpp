#pragma once
#include <filesystem>

#include "base/result.hpp"

namespace kva {

// The real path of `path`: every link, "." and ".." resolved by the file
// system. The system's text when it cannot be made; `error`, when given,
// receives the errno as well (to tell a dangling or looping link apart).
result<std::filesystem::path> real_path(const std::filesystem::path& path, int* error = nullptr);

}  // namespace kva
