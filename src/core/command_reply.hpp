#pragma once
// Where a command's one answer goes: the page's pending call, or a test.
#include "base/result.hpp"
#include "core/json.hpp"

namespace kva {

// Delivers one answer to the waiting caller. Implementations answer exactly
// once, from any thread.
class command_reply {
public:
    virtual ~command_reply() = default;
    virtual void send(result<ordered_json> answer) = 0;
};

}  // namespace kva
