/*
 * Wraps the system calls a tree walk uses, working through folder descriptors. read_folder lists a
 * whole folder with getdents64 into packed names plus offset and kind pairs. The "_in" helpers
 * open or look at children relative to their folder without following a final link, and the fstat
 * helpers give a descriptor's identity or regular size.
 */
#include "platform/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/entry_kind_of_mode.hpp"

namespace kva {

static entry_kind kind_of_listed(unsigned char type) {
    switch (type) {
        case DT_DIR: return entry_kind::directory;
        case DT_REG: return entry_kind::file;
        case DT_LNK: return entry_kind::link;
        case DT_UNKNOWN: return entry_kind::unknown;
        default: return entry_kind::other;  // FIFO, socket, device
    }
}

bool read_folder(int folder, std::vector<char>& buffer, folder_listing& out) {
    for (;;) {
        // Called again until it returns 0, and each call fills the buffer with as many whole
        // records as fit, so the buffer's size sets the batch, not the total.
        ssize_t n = ::getdents64(folder, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return !out.entries.empty();  // keep what was listed before the error
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer.data() + at);
            // The position moves on before the dot entries are skipped, so continue cannot loop on
            // the same record.
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // Each entry keeps the offset where its name starts: names "a" then "bc" give offsets
            // 0 and 2 in "a\0bc\0". out is appended to and never cleared here.
            out.entries.emplace_back(static_cast<std::uint32_t>(out.names.size()), kind_of_listed(entry->d_type));
            out.names.append(name, std::strlen(name) + 1);
        }
    }
}

unique_fd open_folder(const std::filesystem::path& path) {
    return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

unique_fd open_folder_in(int folder, const char* name) {
    return unique_fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

unique_fd open_file_for_reading(const char* path) { return unique_fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }

unique_fd open_file_in(int folder, const char* name) {
    // O_NONBLOCK lets a FIFO open at once instead of waiting for a writer.
    return unique_fd(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<entry_kind> entry_kind_in(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return entry_kind_of_mode(info.st_mode);
}

std::optional<file_identity> identity_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return file_identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::uint64_t> regular_file_size(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace kva
