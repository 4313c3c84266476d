#pragma once
// The memory allocator's own settings.

namespace kva {

// Caps the allocator's arenas (areas kept per group of threads) at `arenas`:
// memory handed back by many threads is reused instead of kept per thread.
// Call before the process starts threads.
void cap_allocator_arenas(int arenas);

}  // namespace kva
