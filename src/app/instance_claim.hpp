#pragma once
// Which run of the program owns the data folder's gateway: the first one
// holds "instance.lock" in the data folder for as long as it runs and notes
// there the port its gateway listens on. A second instance on the same data
// folder finds that lock held by a live process (the system lets go of a
// dead holder's lock on its own) naming the port it could not bind, and so
// can tell the user that another instance, not some other program, has it.
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/file_lock.hpp"

namespace kva {

class instance_claim {
public:
    // Takes the claim when no live instance holds it (a no-op once held),
    // and notes `port` in it when this run's gateway listens there.
    void take(std::optional<std::uint16_t> bound_port = std::nullopt);

    // Whether another live instance holds the claim and noted `port` as its
    // gateway's.
    static bool port_held_by_other_instance(std::uint16_t port);

private:
    std::mutex mutex_;
    std::optional<file_lock> lock_;
};

}  // namespace kva
