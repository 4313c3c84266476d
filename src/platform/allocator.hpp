#pragma once
// The memory allocator's own settings.

#include <cstddef>

namespace kva {

// Caps the allocator's arenas (areas kept per group of threads) at `arenas`:
// memory handed back by many threads is reused instead of kept per thread.
// Call before the process starts threads.
void cap_allocator_arenas(int arenas);

// Asks for large pages behind the whole pages of [data, data + size): a
// buffer of hundreds of MiB filled once then takes hundreds of page faults
// instead of tens of thousands. Only advice: nothing changes when refused.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace kva
