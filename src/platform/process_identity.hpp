#pragma once
// Telling one process from another across runs of this program: a pid alone
// is reused, but a pid with its start time and the boot it started in names
// one process for good. A run that is killed before it can stop its model
// servers leaves their identities behind, and the next run ends exactly those
// processes and never one that merely took over a pid.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kva {

struct process_identity {
    std::string boot;  // the kernel's id of the boot the process started in
    std::int64_t pid = 0;
    std::uint64_t start_ticks = 0;  // its start, in clock ticks after that boot

    bool operator==(const process_identity&) const = default;
};

// The identity of the running process `pid`; none when there is no such
// process or it has already ended (a zombie).
std::optional<process_identity> process_identity_of(pid_t pid);

// This program's own identity.
process_identity this_process_identity();

// Whether the process `who` names still runs.
bool still_runs(const process_identity& who);

// SIGKILL to the process group that `who` leads, only while that very
// process runs and is its group's leader. True when the signal went.
bool kill_group_led_by(const process_identity& who);

}  // namespace kva
