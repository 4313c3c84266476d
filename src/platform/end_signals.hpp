#pragma once
// The ordinary ways of ending a program from outside it: SIGINT (Ctrl+C in
// its terminal), SIGTERM (kill, logout) and SIGHUP (its terminal closing).
// Left to their default action they end the process at once and its children
// (each in a session of its own) run on; taken here, they reach the program
// as a call on a thread of its own, which can end it the orderly way.
#include <functional>

#include "base/result.hpp"

namespace kva {

// Takes the three signals and starts a thread that calls `on_signal` with
// each one's number as it arrives. Call it early in `main`. A signal this
// program was started with ignored (a "nohup" run, a background job of a
// script) stays ignored. Children start with every signal's default action,
// so they are not affected.
status watch_end_signals(std::function<void(int signal)> on_signal);

}  // namespace kva
