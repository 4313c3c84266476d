#pragma once
// Advisory locks between processes (and threads) that share a data folder:
// `flock` on a lock file of its own. The files they guard are replaced by a
// rename, which would leave a lock on the old file behind, so the lock lives
// on a file that is never replaced: "<name>.lock" beside the guarded one.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

// Held from the moment it is made until the object goes (or the process
// ends, which the system's lock follows on its own). Move-only.
class file_lock {
public:
    // Waits for the exclusive lock on `lock_file` (created 0600 when missing;
    // a final link is refused) for at most `patience`: a holder that keeps
    // it longer is stuck, and the caller answers an error rather than hang.
    // Each call opens the file anew, so two threads of one process exclude
    // each other as two processes do.
    static result<file_lock> hold(const std::filesystem::path& lock_file,
                                  std::chrono::milliseconds patience = std::chrono::seconds(10));

    // The lock when it is free now; none when another holder has it.
    static result<std::optional<file_lock>> try_hold(const std::filesystem::path& lock_file);

    // Whether some other holder has the lock now (false when it is free, or
    // when the file is missing or cannot be opened).
    static bool held_elsewhere(const std::filesystem::path& lock_file);

    // Replaces what the lock file says with `text` (in place: the file must
    // stay the one that is locked), for others to read while it is held.
    status note(std::string_view text);

private:
    explicit file_lock(unique_fd fd) : fd_(std::move(fd)) {}
    unique_fd fd_;
};

// The lock file that guards `file`: "<file>.lock" in the same folder.
std::filesystem::path lock_file_beside(const std::filesystem::path& file);

}  // namespace kva
