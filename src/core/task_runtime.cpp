#include "core/task_runtime.hpp"

#include <atomic>
#include <chrono>

#include "platform/thread_pool.hpp"

namespace kva {
namespace {

// One thread per running body, as blocking work must never wait for another
// body to finish; idle threads go after a while. A body that no thread can
// take runs on the caller's thread rather than be lost.
growing_pool& pool() {
    // Never destroyed: threads may outlive main's return.
    static auto* instance = new growing_pool({.idle_linger = std::chrono::seconds(10), .caller_runs_stranded_job = true});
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
        return fail("task " + std::to_string(number) + " panicked with message " + to_compact(json(utf8_lossy(e.what()))));
    } catch (...) {
        return fail("task " + std::to_string(number) + " panicked");
    }
}

}  // namespace kva
