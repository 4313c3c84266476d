/*
 * Takes exclusive flock locks on a separate lock file, opened anew for each attempt, so that
 * holders with different descriptors exclude each other even inside one process. hold retries
 * try_flock until a deadline, try_hold tries once, and held_elsewhere probes and lets go at once.
 * note rewrites the locked file's content in place. The lock lasts as long as the file_lock owns
 * its descriptor.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/os_error.hpp"

namespace kva {
namespace {

result<unique_fd> open_lock_file(const std::filesystem::path& lock_file) {
    int fd;
    do fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error_text());
    return unique_fd(fd);
}

// True when taken, false when another holder has it.
result<bool> try_flock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // EWOULDBLOCK is the one answer that means another holder has it, so it is a plain false
        // rather than an error.
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail(last_os_error_text());
    }
}

}  // namespace

std::filesystem::path lock_file_beside(const std::filesystem::path& file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
}

result<file_lock> file_lock::hold(const std::filesystem::path& lock_file, std::chrono::milliseconds patience) {
    unique_fd fd = KVA_TRY(open_lock_file(lock_file));
    // Polled rather than blocking, so the wait has an end; a holder keeps the
    // lock for one read and one replace, so the first steps are short.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    while (!KVA_TRY(try_flock(fd.get()))) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(lock_file.filename().string() + " is held by another process for too long");
        std::this_thread::sleep_for(pause);
        // The pause doubles from 1 ms, so the sleeps go 1, 2, 4, 8, 16 and 32 ms and then stay at
        // 50 ms, and the deadline is checked after each failed try.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return file_lock(std::move(fd));
}

result<std::optional<file_lock>> file_lock::try_hold(const std::filesystem::path& lock_file) {
    unique_fd fd = KVA_TRY(open_lock_file(lock_file));
    if (!KVA_TRY(try_flock(fd.get()))) return std::optional<file_lock>();
    return std::optional<file_lock>(file_lock(std::move(fd)));
}

status file_lock::note(std::string_view text) {
    // Truncating first drops the tail of a longer earlier note, and pwrite at explicit offsets
    // puts the text at the file's start whatever the descriptor's position.
    if (::ftruncate(fd_.get(), 0) != 0) return fail(last_os_error_text());
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(last_os_error_text());
        done += static_cast<size_t>(n);
    }
    return {};
}

bool file_lock::held_elsewhere(const std::filesystem::path& lock_file) {
    int fd;
    do fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    unique_fd owned(fd);
    // A probe that fails with an error reads as not held, the same as a free lock.
    auto taken = try_flock(owned.get());
    return taken && !*taken;  // closing `owned` lets a lock taken here go at once
}

}  // namespace kva
