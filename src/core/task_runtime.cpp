#include "core/task_runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kva {
namespace {

// A pool that grows with demand (one thread per running body, as blocking
// work must never wait for another body to finish) and lets idle threads go.
class blocking_pool {
public:
    void submit(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(work));
        if (idle_ >= queue_.size()) {
            wake_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        try {
            std::thread([this] { worker(); }).detach();  // the pool lives as long as the process
        } catch (const std::system_error&) {
            // No thread to be had: a running worker takes the work when it is
            // free; with none left, the caller runs it so it is never lost.
            lock.lock();
            if (--threads_ > 0 || queue_.empty()) return;
            auto stranded = std::move(queue_.back());
            queue_.pop_back();
            lock.unlock();
            stranded();
        }
    }

private:
    void worker() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool got = wake_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
                // The work items catch for themselves; this is the thread's last edge.
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;
    size_t threads_ = 0;
};

blocking_pool& pool() {
    static auto* instance = new blocking_pool;  // never destroyed: threads may outlive main's return
    return *instance;
}

std::atomic<unsigned long> next_task_number{1};

}  // namespace

void run_blocking(std::function<void()> work) { pool().submit(std::move(work)); }

result<ordered_json> run_task_body(const std::function<result<ordered_json>()>& body) {
    unsigned long number = next_task_number++;
    try {
        return body();
    } catch (const std::exception& e) {
        return fail("task " + std::to_string(number) + " panicked with message " +
                    to_compact(json(utf8_lossy(e.what()))));
    } catch (...) {
        return fail("task " + std::to_string(number) + " panicked");
    }
}

}  // namespace kva
