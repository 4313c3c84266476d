#pragma once
// How the system schedules the calling thread.

namespace kva {

// Asks for short time slices for the calling thread (its priority stays as
// it is): a thread that wakes for a moment's work, such as passing a piece
// of a stream on, then preempts the running thread sooner instead of
// waiting for that thread's slice to end, a wait that grows with the number
// of cores and that a relay would otherwise add at each hop while a model
// server keeps every core busy. A thread that runs long gets no more or
// less time for it, only in shorter turns. Nothing happens on a system that
// has no such request.
void prefer_short_time_slices();

}  // namespace kva
