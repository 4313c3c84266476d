#pragma once
// How the system schedules the calling thread.

namespace kva {

// Asks for short time slices for the calling thread (its priority stays as
// it is): a thread that wakes for a moment's work, such as passing a piece
// of a stream on, then runs at once instead of waiting for the running
// thread's slice to end. That wait is what a relay would otherwise add to
// each piece while a model server keeps every core busy (about 1 ms on two
// cores, 2 ms on four). A thread that runs long gets no more or less time
// for it, only in shorter turns. Nothing happens on a system that has no
// such request.
void prefer_short_time_slices();

}  // namespace kva
