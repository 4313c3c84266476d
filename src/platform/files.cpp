#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/entry_kind_of_mode.hpp"
#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace kva {
namespace fs = std::filesystem;

static entry_info info_of(const struct stat& st) {
    return {entry_kind_of_mode(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<entry_info> entry_at(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return info_of(st);
}

std::optional<entry_info> entry_through_links(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return info_of(st);
}

result<unique_fd> open_regular_file(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(last_os_error_text());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_error_text());
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail(os_error_text(EINVAL));
    return fd;
}

result<std::string> read_whole_file(const fs::path& path, std::size_t at_most) {
    unique_fd fd = KVA_TRY(open_regular_file(path));
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= at_most) {
        std::size_t n = KVA_TRY(read_some(fd.get(), buffer, sizeof buffer));
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    return bytes;
}

status overwrite_regular_file(const fs::path& path, std::string_view bytes) {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd) return fail(last_os_error_text());
    struct stat info{};
    status written = ::fstat(fd.get(), &info) != 0 ? status(fail(last_os_error_text()))
                     : !S_ISREG(info.st_mode)      ? status(fail(os_error_text(EINVAL)))
                                                   : write_all(fd.get(), bytes);
    if (::close(fd.release()) != 0 && written) written = fail(last_os_error_text());
    return written;
}

status create_new_file(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(last_os_error_text());
    return {};
}

status replace_file_atomically(const fs::path& path, std::string_view text, unsigned mode) {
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

status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

status rename_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

result<std::vector<std::string>> folder_names(const fs::path& folder) {
    struct dir_closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, dir_closer> dir(::opendir(folder.c_str()));
    if (!dir) return fail(last_os_error_text());
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

}  // namespace kva
