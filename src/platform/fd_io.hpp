#pragma once
#include <string_view>

#include "core/result.hpp"

namespace kva {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; the
// system's error text, or "failed to write whole buffer" when nothing moves.
status write_all(int fd, std::string_view bytes);

}  // namespace kva
