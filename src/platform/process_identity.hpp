#pragma once
// Telling one process from another across runs of this program: a pid alone
// is reused, but a pid with its start time and the boot it started in names
// one process for good. A run that is killed before it can stop its model
// servers leaves their identities behind, and the next run ends exactly those
// processes and never one that merely took over a pid.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

// The executable file the process `pid` runs, as the system names it (a file
// replaced since the process started keeps its old path); none when there
// is no such process or it is not ours to look at.
std::optional<std::filesystem::path> executable_of(pid_t pid);

// SIGKILL to the process group that `who` leads, only while that very
// process runs, is its group's leader and runs one of `executables` (the
// same file, by path or by identity): a pid, start time and boot alone may
// be copied into a note by anyone who can write one, the program a process
// runs cannot. True when the signal went.
bool kill_group_led_by(const process_identity& who, std::span<const std::filesystem::path> executables);

}  // namespace kva
