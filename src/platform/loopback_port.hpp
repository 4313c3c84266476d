#pragma once
// A free TCP port on the loopback interface, for a server that a child
// process is about to open.
#include <cstdint>
#include <optional>

namespace kva {

// Binds a listener to 127.0.0.1:0, reads the port that the system assigned
// and closes the listener at once: the port is free now but not reserved.
// None when the bind or the reading of the address fails.
std::optional<std::uint16_t> free_loopback_port();

}  // namespace kva
