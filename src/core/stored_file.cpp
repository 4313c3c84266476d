#include "core/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kva {
namespace fs = std::filesystem;

status write_file_atomically(const fs::path& path, std::string_view text, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    struct stat existing{};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    fs::path temp = path;
    temp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(last_os_error_text());
    ::fchmod(fd, mode);  // the umask must not widen or narrow what was asked for

    status written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = fail(last_os_error_text());
    if (::close(fd) != 0 && written) written = fail(last_os_error_text());
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(last_os_error_text());
    if (!written) ::unlink(temp.c_str());
    return written;
}

result<std::string> read_whole_file(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(last_os_error_text());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_error_text());
    if (!S_ISREG(info.st_mode)) return fail(os_error_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    std::string bytes;
    char buffer[65536];
    while (std::size_t n = KVA_TRY(read_some(fd.get(), buffer, sizeof buffer))) bytes.append(buffer, n);
    return bytes;
}

void keep_unparsable_aside(const fs::path& path) {
    fs::path aside = path;
    aside += ".bad";
    std::error_code ignored;
    fs::rename(path, aside, ignored);
}

status replace_stored_file(const fs::path& path, std::string_view text, mode_t mode,
                           const std::function<bool(std::string_view)>& readable) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) == 0) {
        auto bytes = read_whole_file(path);
        if (!bytes || !readable(*bytes)) keep_unparsable_aside(path);
    }
    return write_file_atomically(path, text, mode);
}

}  // namespace kva
