#include "shell/main_loop.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace kva {
namespace {

std::thread::id main_thread_id;

// Closures on their way to the main loop. They pass through this queue under
// our own lock (rather than only as GLib source data), so the hand-over from
// the posting thread to the loop is ordered by a lock that every tool sees,
// GLib's own locking included or not.
struct posted_work {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
};

posted_work& posted() {
    static auto* instance = new posted_work;  // never destroyed: threads may post until the process ends
    return *instance;
}

gboolean run_next_posted(gpointer) {
    std::function<void()> work;
    {
        posted_work& p = posted();
        std::lock_guard lock(p.mutex);
        if (p.queue.empty()) return G_SOURCE_REMOVE;
        work = std::move(p.queue.front());
        p.queue.pop_front();
    }
    try {
        work();
    } catch (...) {
        // A closure's failure must not unwind into GLib.
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main(std::function<void()> work) {
    {
        posted_work& p = posted();
        std::lock_guard lock(p.mutex);
        p.queue.push_back(std::move(work));
    }
    // One idle source per closure, each running the oldest one: always queued
    // (never run in place on the calling thread, which g_main_context_invoke
    // would do whenever it can take the context), so WebKit is touched only by
    // the loop's own thread, in order of posting.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_next_posted, nullptr, nullptr);
}

}  // namespace kva
