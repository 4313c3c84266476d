#include "shell/main_loop.hpp"

#include <glib.h>

#include <thread>

namespace kva {

static std::thread::id main_thread_id;

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    // Always queued (never run in place on the calling thread, which
    // g_main_context_invoke would do whenever it can take the context), so
    // WebKit is touched only by the loop's own thread, in order of posting.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // A closure's failure must not unwind into GLib.
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kva
