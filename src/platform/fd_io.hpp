#pragma once
#include <cstddef>
#include <string_view>

#include "base/result.hpp"

namespace kva {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; the
// system's error text, or "failed to write whole buffer" when nothing moves.
status write_all(int fd, std::string_view bytes);

// Reads what is there, up to `size` bytes, into `buffer`, retrying an
// interrupted read: the count read (0 at the end), or the system's error text
// (on a non-blocking descriptor, "nothing yet" is such an error too).
result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// Makes reads and writes on `fd` answer at once instead of waiting.
void set_nonblocking(int fd);

// Waits up to `timeout_ms` for `fd` to take a write: false when it did not
// (the time passed, or the wait failed).
bool wait_until_writable(int fd, int timeout_ms);

}  // namespace kva
