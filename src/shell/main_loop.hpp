#pragma once
// Hops onto the GTK main loop: every reply and event to the page goes
// through here, never straight into WebKit from another thread.
#include <functional>

namespace kva {

// Runs `work` on the main loop (soon, in order of posting). Any thread.
void post_to_main(std::function<void()> work);

bool on_main_thread();

// Records the calling thread as the main thread (at start-up).
void mark_main_thread();

}  // namespace kva
