#pragma once
// A child's output pipe drained on a thread of its own for as long as it
// stays open, keeping only its last bytes: a long-lived, chatty child (a
// model server logs every request) never stalls on a full pipe, and what it
// said last is at hand when it fails.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

class pipe_tail {
public:
    // Starts draining `pipe`, keeping at most its last `keep` bytes.
    static result<std::unique_ptr<pipe_tail>> start(unique_fd pipe, std::size_t keep);

    // Stops draining (whether or not the pipe has ended: a process that
    // escaped may still hold its other end) and joins the thread.
    ~pipe_tail();
    pipe_tail(const pipe_tail&) = delete;
    pipe_tail& operator=(const pipe_tail&) = delete;

    // The bytes kept so far.
    std::string text() const;

    // Waits until every writer has closed the pipe (the child and whatever
    // inherited it have ended) or `limit` has passed: true once it has ended.
    bool wait_end_for(std::chrono::milliseconds limit) const;

private:
    pipe_tail(unique_fd pipe, unique_fd wake_read, unique_fd wake_write, std::size_t keep);
    void drain();
    void keep_bytes(const char* bytes, std::size_t size);

    unique_fd pipe_, wake_read_, wake_write_;
    std::size_t keep_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_changed_;
    std::string kept_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace kva
