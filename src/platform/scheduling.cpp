#include "platform/scheduling.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kva {
namespace {

// The system's shortest slice for a thread of the ordinary policy.
constexpr std::uint64_t short_slice_ns = 100'000;

// The first version of the scheduler's attribute record (the C library has
// no declaration of it).
struct sched_attributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;  // for the ordinary policy: the slice asked for
    std::uint64_t deadline;
    std::uint64_t period;
};

}  // namespace

void prefer_short_time_slices() {
#ifdef SYS_sched_setattr
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (nice == -1 && errno != 0) return;
    sched_attributes attributes{};
    attributes.size = sizeof attributes;
    attributes.policy = SCHED_OTHER;
    attributes.nice = nice;
    attributes.runtime = short_slice_ns;
    // A system without the request keeps the thread as it was.
    (void)::syscall(SYS_sched_setattr, 0, &attributes, 0);
#endif
}

}  // namespace kva
