#pragma once
// Threads for work that blocks: a pool that grows with demand, one thread per
// job running at once (blocking work must never wait for another job to
// finish), and lets threads go that stay idle.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "base/result.hpp"

namespace kva {

struct thread_pool_options {
    // Threads at most; past that, jobs wait for a free one.
    std::size_t max_threads = std::numeric_limits<std::size_t>::max();
    // Each thread's stack; 0 keeps the system's default.
    std::size_t stack_size = 0;
    // A thread with nothing to do for this long ends.
    std::chrono::milliseconds idle_linger{10000};
    // When no thread can be started and none is left to take the job, the
    // caller runs it, so it is never lost; otherwise it waits for a thread.
    bool caller_runs_stranded_job = false;
};

class growing_pool {
public:
    explicit growing_pool(thread_pool_options options) : options_(options) {}
    growing_pool(const growing_pool&) = delete;
    growing_pool& operator=(const growing_pool&) = delete;

    // Queues `job` and starts a thread for it when none is idle. Never blocks
    // (but for a stranded job that the caller runs, see the options).
    void submit(std::function<void()> job);

    // Lets the threads end once the queue is empty, and waits until they have.
    void shutdown();

private:
    void work();

    const thread_pool_options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for
// it to end; the system's text when the thread cannot be started.
status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace kva
