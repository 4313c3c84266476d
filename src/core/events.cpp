/*
 * Forwards events and exit requests to the first handle attached, and drops both until one is
 * attached.
 */
#include "core/events.hpp"

namespace kva {

void handle_relay::attach(app_handle& target) {
    app_handle* none = nullptr;
    // The exchange succeeds only while the target is still null, so later attaches are ignored.
    target_.compare_exchange_strong(none, &target);
}

void handle_relay::emit(std::string_view event, const ordered_json& payload) {
    if (app_handle* target = target_.load()) target->emit(event, payload);
}

void handle_relay::request_exit(int code) {
    if (app_handle* target = target_.load()) target->request_exit(code);
}

}  // namespace kva
