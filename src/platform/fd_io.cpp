#include "platform/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace kva {

status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_error_text());
    }
}

}  // namespace kva
