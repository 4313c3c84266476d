#pragma once
#include <memory>

namespace kva {

class running_model_table;  // the model servers' table (models/)

// The state every command may be handed: a shared handle to the table of
// running model servers, which the gateway and the window handler share too.
struct App {
    std::shared_ptr<running_model_table> models;
};

}  // namespace kva
