/*
 * Drains a pipe on a background thread that polls it together with a private wake pipe, and
 * appends what it reads to a bounded buffer under a mutex. The destructor writes one byte to the
 * wake pipe and joins, so the thread stops even while the pipe stays open. The pipe's end, or a
 * read or poll failure, sets ended_ for wait_end_for, but a stop through the wake pipe does not.
 */
#include "platform/pipe_tail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace kva {

result<std::unique_ptr<pipe_tail>> pipe_tail::start(unique_fd pipe, std::size_t keep) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail(last_os_error_text());
    // The object exists before its thread starts, and if starting the thread throws, the failure
    // deletes it with no joinable thread, so the destructor skips the join.
    std::unique_ptr<pipe_tail> tail(new pipe_tail(std::move(pipe), unique_fd(wake[0]), unique_fd(wake[1]), keep));
    try {
        tail->thread_ = std::thread([t = tail.get()] { t->drain(); });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return tail;
}

pipe_tail::pipe_tail(unique_fd pipe, unique_fd wake_read, unique_fd wake_write, std::size_t keep)
    : pipe_(std::move(pipe)), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)), keep_(keep) {}

pipe_tail::~pipe_tail() {
    if (thread_.joinable()) {
        (void)write_all(wake_write_.get(), "x");
        thread_.join();
    }
}

void pipe_tail::drain() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd polled[2] = {{pipe_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The wake pipe is checked first, so a stop wins over output still waiting in the pipe.
        if (polled[1].revents != 0) return;  // told to stop
        if (polled[0].revents == 0) continue;
        auto n = read_some(pipe_.get(), buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        keep_bytes(buffer.data(), *n);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_changed_.notify_all();
}

void pipe_tail::keep_bytes(const char* bytes, std::size_t size) {
    std::lock_guard lock(mutex_);
    // With keep_ at 1000, kept_ grows to 2001 bytes and is cut back to its last 1000, and text()
    // returns at most those last 1000.
    kept_.append(bytes, size);
    // Trimmed in steps of at least `keep_` bytes, so the cost per byte stays flat.
    if (kept_.size() > 2 * keep_) kept_.erase(0, kept_.size() - keep_);
}

std::string pipe_tail::text() const {
    std::lock_guard lock(mutex_);
    return kept_.size() > keep_ ? kept_.substr(kept_.size() - keep_) : kept_;
}

bool pipe_tail::wait_end_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_for(lock, limit, [this] { return ended_; });
}

}  // namespace kva
