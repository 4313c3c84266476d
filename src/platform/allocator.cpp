/*
 * Thin wrappers over glibc's mallopt and madvise for allocator and paging hints.
 */
#include "platform/allocator.hpp"

#include <sys/mman.h>

#include <cstdint>

#include <malloc.h>

namespace kva {

void cap_allocator_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void prefer_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t page = 4096;
    // Rounds begin up and end down to 4096: data at 0x1001 with size 0x3000 gives [0x2000,
    // 0x4000).
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kva
