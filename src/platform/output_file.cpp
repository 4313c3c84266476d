/*
 * Opens a file for writing from its start and reports each failure of writing or closing as the
 * system's text.
 */
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace kva {

result<output_file> output_file::create(const std::filesystem::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(last_os_error_text());
    return output_file(unique_fd(fd));
}

status output_file::write_all(std::string_view bytes) { return kva::write_all(fd_.get(), bytes); }

status output_file::close() {
    // Releasing first makes a second close do nothing, and an interrupted close counts as closed.
    int fd = fd_.release();
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
    return {};
}

}  // namespace kva
