/*
 * Counts the listeners of each event name under one mutex. For the names given at construction, it
 * keeps the latest payload emitted while nobody listens and hands it to the next listen.
 */
#include "core/event_subscriptions.hpp"

#include <algorithm>

namespace kva {

event_subscriptions::event_subscriptions(std::vector<std::string> kept_until_subscribed)
    : kept_names_(std::move(kept_until_subscribed)) {}

std::vector<ordered_json> event_subscriptions::listen(const std::string& event) {
    std::lock_guard lock(mutex_);
    // Listens are counted, so two listens need two unlistens before the name goes quiet.
    ++listeners_[event];
    std::vector<ordered_json> now;
    if (auto it = held_.find(event); it != held_.end()) {
        // The held payload is moved out and erased, so only the first listener after an emit
        // receives it.
        now.push_back(std::move(it->second));
        held_.erase(it);
    }
    return now;
}

void event_subscriptions::unlisten(const std::string& event) {
    std::lock_guard lock(mutex_);
    // Unlistening a name nobody listens to does nothing.
    if (auto it = listeners_.find(event); it != listeners_.end() && --it->second <= 0) listeners_.erase(it);
}

bool event_subscriptions::emit(const std::string& event, const ordered_json& payload) {
    std::lock_guard lock(mutex_);
    if (listeners_.contains(event)) return true;
    if (std::ranges::find(kept_names_, event) != kept_names_.end()) held_[event] = payload;
    return false;
}

void event_subscriptions::page_loaded() {
    std::lock_guard lock(mutex_);
    // Held payloads are left in place, so announcements held before a reload still reach the new
    // page.
    listeners_.clear();
}

}  // namespace kva
