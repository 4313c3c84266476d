#pragma once
#include <string>
#include <system_error>

namespace kva {

// The display text of a failed file, folder, pipe or process operation:
// the system's message followed by " (os error N)".
std::string os_error_text(int code);

// Same, for the errno of the operation that just failed.
std::string last_os_error_text();

inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace kva
