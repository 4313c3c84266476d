#include "core/events.hpp"

#include <atomic>

namespace kva {

static std::atomic<app_handle*> slot{nullptr};

bool set_app_handle_slot(app_handle* handle) {
    app_handle* empty = nullptr;
    return slot.compare_exchange_strong(empty, handle);
}

app_handle* app_handle_slot() { return slot.load(); }

void emit_event_json(std::string_view event, const ordered_json& payload) {
    if (app_handle* handle = slot.load()) handle->emit(event, payload);
}

}  // namespace kva
