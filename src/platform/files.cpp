#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return info_of(st);
}

std::optional<entry_info> entry_through_links(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return info_of(st);
}

result<unique_fd> open_regular_file(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(last_os_error_text());
    struct stat info {};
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

namespace {

struct new_mode {
    unsigned bits;
    bool exact;  // else the umask narrows it, as for any new file
};

// Only root may give a file away; for anyone else the new file stays
// theirs, which is no reason to refuse the write.
void keep_owner(int fd, const struct stat& was) {
    if (was.st_uid == ::geteuid() && was.st_gid == ::getegid()) return;
    [[maybe_unused]] int refused = ::fchown(fd, was.st_uid, was.st_gid);
}

// Writes `text` to a new file beside `path` and renames it over `path`, so a
// failure at any step (a full disk, a quota, a crash) leaves the old file
// as it was, and the temporary one is removed. `owner`, when given, is the
// replaced file's record, whose owner and group are kept.
status replace_through_temporary(const fs::path& path, std::string_view text, new_mode mode, const struct stat* owner) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = path;
    temp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.bits));
    if (!fd) return fail(last_os_error_text());
    status written;
    // The umask must not widen or narrow an exact mode.
    if (mode.exact && ::fchmod(fd.get(), mode.bits) != 0) written = fail(last_os_error_text());
    if (written && owner) keep_owner(fd.get(), *owner);
    if (written) written = write_all(fd.get(), text);
    if (written && ::fsync(fd.get()) != 0) written = fail(last_os_error_text());
    if (::close(fd.release()) != 0 && written) written = fail(last_os_error_text());
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(last_os_error_text());
    if (!written) ::unlink(temp.c_str());
    return written;
}

// Why an existing entry cannot be replaced as a regular file: the text a
// write through it would have met (a final link is never written through).
status replaceable(const struct stat& st, const fs::path& path) {
    if (S_ISLNK(st.st_mode)) return fail(os_error_text(ELOOP));
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
    // The rename below needs only the folder's permission: a file the user
    // may not write stays refused as an in-place write would refuse it.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return fail(last_os_error_text());
    return {};
}

}  // namespace

status overwrite_regular_file(const fs::path& path, std::string_view bytes) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno != ENOENT) return fail(last_os_error_text());
        return replace_through_temporary(path, bytes, {0666, false}, nullptr);
    }
    KVA_CHECK(replaceable(existing, path));
    return replace_through_temporary(path, bytes, {existing.st_mode & 07777, true}, &existing);
}

status create_new_file(const fs::path& path) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(last_os_error_text());
    return {};
}

status replace_file_atomically(const fs::path& path, std::string_view text, unsigned mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    return replace_through_temporary(path, text, {mode, true}, nullptr);
}

status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

status rename_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

status rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail(last_os_error_text());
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
