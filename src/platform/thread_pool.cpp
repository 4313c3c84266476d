#include "platform/thread_pool.hpp"

#include <pthread.h>

#include <memory>

#include "platform/os_error.hpp"

namespace kva {
namespace {

using body = std::function<void()>;

// Thread entries: a borrowed body stays its caller's; an owned one is freed
// when it ends.
void* run_borrowed(void* data) {
    (*static_cast<body*>(data))();
    return nullptr;
}

void* run_owned(void* data) {
    std::unique_ptr<body> owned(static_cast<body*>(data));
    (*owned)();
    return nullptr;
}

// Starts `entry(work)` on a thread of its own with the given stack (0: the
// default), detached or to be joined. The system's error number when it
// cannot start.
int start_thread(std::size_t stack_size, bool detached, void* (*entry)(void*), body* work, pthread_t* thread) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stack_size != 0) pthread_attr_setstacksize(&attributes, stack_size);
    if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(thread, &attributes, entry, work);
    pthread_attr_destroy(&attributes);
    return rc;
}

}  // namespace

void growing_pool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    if (jobs_.size() <= idle_ || live_ >= options_.max_threads) return;
    ++live_;
    auto worker = std::make_unique<body>([this] { work(); });
    pthread_t thread;
    if (start_thread(options_.stack_size, true, run_owned, worker.get(), &thread) == 0) {
        worker.release();  // the thread frees it on its way out
        return;
    }
    // No thread to be had: a running thread takes the job when it is free.
    if (--live_ > 0 || !options_.caller_runs_stranded_job || jobs_.empty()) return;
    auto stranded = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    stranded();
}

void growing_pool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_ended_.wait(lock, [&] { return live_ == 0; });
}

void growing_pool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool woken = wake_.wait_for(lock, options_.idle_linger, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woken || jobs_.empty()) break;  // idle too long, or stopping with nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Jobs catch for themselves; this is the thread's last edge.
        }
        lock.lock();
    }
    // The last touch of this object: `shutdown` waits for it under the lock.
    if (--live_ == 0) all_ended_.notify_all();
}

status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    body borrowed = work;
    pthread_t thread;
    if (int rc = start_thread(stack_size, false, run_borrowed, &borrowed, &thread); rc != 0) return fail(os_error_text(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace kva
