#pragma once
// Which events the page listens to, and the few announcements that must not
// be lost when they are sent before the page has subscribed (the update
// check races the page's boot).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kva {

class event_subscriptions {
public:
    // Event names held back until the page listens to them.
    explicit event_subscriptions(std::vector<std::string> kept_until_subscribed);

    // The page subscribed: answers the held-back payloads to deliver now.
    std::vector<ordered_json> listen(const std::string& event);
    void unlisten(const std::string& event);

    // An event goes out: true when the page should be told now. A kept event
    // that nobody listens to yet is held (the latest payload wins).
    bool emit(const std::string& event, const ordered_json& payload);

    // A new page has no listeners.
    void page_loaded();

private:
    std::mutex mutex_;
    std::vector<std::string> kept_names_;
    std::map<std::string, int> listeners_;
    std::map<std::string, ordered_json> held_;
};

}  // namespace kva
