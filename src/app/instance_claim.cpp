/*
 * Holds and reads the data folder's instance lock. take acquires it once and notes this run's port
 * in it, and the static check reads the note left by another live holder.
 */
#include "app/instance_claim.hpp"

#include <string>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace kva {

static std::filesystem::path claim_path() { return data_dir() / "instance.lock"; }

void instance_claim::take(std::optional<std::uint16_t> bound_port) {
    std::lock_guard guard(mutex_);
    if (!lock_) {
        auto taken = file_lock::try_hold(claim_path());
        // On an error, or when another holds the lock, lock_ stays empty: nothing is noted and a
        // later take tries again.
        if (!taken || !*taken) return;
        lock_ = std::move(**taken);
        (void)lock_->note("");  // a port noted by an instance that has ended is no longer held
    }
    if (bound_port) (void)lock_->note(std::to_string(*bound_port));
}

bool instance_claim::port_held_by_other_instance(std::uint16_t port) {
    std::filesystem::path path = claim_path();
    if (!file_lock::held_elsewhere(path)) return false;
    auto text = read_whole_file(path, 64);
    // Only a note that parses to exactly this port counts.
    return text && parse_decimal_u64(*text) == port;
}

}  // namespace kva
