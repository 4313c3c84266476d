#pragma once
#include <memory>

#include "models/model_servers.hpp"

namespace kva {

// The state every command may be handed: a shared handle to the table of
// running model servers, which the gateway and the window handler share too.
struct App {
    std::shared_ptr<running_model_table> models;
};

}  // namespace kva
