/*
 * Maps a regular file read-only and privately and owns the mapping. A move hands the pointer over
 * and leaves the source empty, and the mapping is unmapped when its last owner goes.
 */
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

result<mapped_file> mapped_file::open(const std::filesystem::path& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_error_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
    auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a zero length, so an empty file gets a null pointer and bytes() returns an
    // empty view.
    if (size == 0) return mapped_file(nullptr, 0);  // nothing to map
    // The mapping stays valid after the descriptor closes on return.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return fail(last_os_error_text());
    return mapped_file(data, size);
}

mapped_file::mapped_file(mapped_file&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

mapped_file& mapped_file::operator=(mapped_file&& other) noexcept {
    if (this != &other) {
        // The mapping already held is released before the other's is taken over.
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

mapped_file::~mapped_file() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace kva
