#include "platform/allocator.hpp"

#include <malloc.h>

namespace kva {

void cap_allocator_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

}  // namespace kva
