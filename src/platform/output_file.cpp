#include "platform/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace kva {

result<output_file> output_file::create(const std::filesystem::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(last_os_error_text());
    return output_file(unique_fd(fd));
}

status output_file::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

status output_file::close() {
    int fd = fd_.release();
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
    return {};
}

}  // namespace kva
