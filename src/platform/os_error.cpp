/*
 * Formats an error code as the system's message followed by its number.
 */
#include "platform/os_error.hpp"

#include <cerrno>

namespace kva {

std::string os_error_text(int code) { return std::system_category().message(code) + " (os error " + std::to_string(code) + ")"; }

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace kva
