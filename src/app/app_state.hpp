#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "models/model_servers.hpp"

namespace kva {

// Whether this run's gateway holds its port. Until it does, whatever answers
// on the configured port is some other program, and the page sends it
// nothing. Any thread.
class gateway_status {
public:
    struct view {
        std::optional<std::uint16_t> bound;  // the port this run listens on
        std::string error;                   // why the last bind failed; "" while none has
        bool other_instance = false;         // the port is another instance's gateway (on this data folder)
    };
    void bound(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        state_ = {port, "", false};
    }
    void failed(std::string error, bool other_instance = false) {
        std::lock_guard lock(mutex_);
        if (state_.bound) return;
        state_.error = std::move(error);
        state_.other_instance = other_instance;
    }
    view get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    mutable std::mutex mutex_;
    view state_;
};

// The state every command may be handed: a shared handle to the table of
// running model servers, which the gateway and the window handler share too,
// and whether the gateway runs.
struct App {
    std::shared_ptr<running_model_table> models;
    std::shared_ptr<gateway_status> gateway = std::make_shared<gateway_status>();
};

}  // namespace kva
