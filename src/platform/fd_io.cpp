/*
 * Loops over read, write and poll on raw descriptors that retry calls a signal interrupted (EINTR)
 * and turn any other failure into the system's error text.
 */
#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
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
        // A write that moves no bytes would loop forever, so it ends the call as a failure.
        if (n == 0) return fail("failed to write whole buffer");
        // After a short write the view moves past the bytes written, and the rest goes out on the
        // next pass.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool wait_until_writable(int fd, int timeout_ms) {
    pollfd ready{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&ready, 1, timeout_ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_error_text());
    }
}

}  // namespace kva
