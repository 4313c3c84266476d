#pragma once
// The application handle of the tests: records every event and every exit
// request. Code that takes a handle gets a recorder of the test's own (a test
// that does not care just never reads it); code whose threads may outlive a
// test is handed the one recorder from lasting_recorder().
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"

namespace kva::test {

struct recorded_event {
    std::string name;
    ordered_json payload;
};

class recording_handle final : public app_handle {
public:
    // Where an incremental wait has read up to. A cursor belongs to one
    // recorder; clear() sends every cursor back to the start.
    struct cursor {
        std::size_t next = 0;
        std::size_t generation = 0;
    };

    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
        changed_.notify_all();
    }
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes_.push_back(code);
        changed_.notify_all();
    }

    // Every event so far, in the order they came.
    std::vector<recorded_event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Payloads of the events named `name`, in order.
    std::vector<ordered_json> payloads(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<ordered_json> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    // Every event as "<name> <compact payload>", in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.name + " " + e.payload.dump());
        return out;
    }
    std::vector<int> exit_codes() const {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }

    // Waits until `holds()` is true, handing every event that came after
    // `at` to `take` once, in order, before asking; false when `limit` passed
    // first (a guard against hangs, not a timing check). Each event is looked
    // at once however long the wait, so a wait for many events stays linear.
    // Both callbacks run with the lock held: they must not call back into
    // the recorder.
    bool follow(cursor& at, const std::function<void(const recorded_event&)>& take, const std::function<bool()>& holds,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            if (at.generation != generation_) at = {0, generation_};
            for (; at.next < events_.size(); ++at.next) take(events_[at.next]);
            return holds();
        });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        exit_codes_.clear();
        ++generation_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<recorded_event> events_;
    std::vector<int> exit_codes_;
    std::size_t generation_ = 0;  // how many times clear() ran
};

// A recorder that lives as long as the process, for code that emits from
// threads that may outlive the test (terminals, runtime installs). Every
// test shares this one: filter by event name (or by an id in the payload)
// and clear it where a test needs a fresh start.
inline recording_handle& lasting_recorder() {
    // Never freed: threads a test left behind may still emit while the process ends.
    static recording_handle* recorder = new recording_handle;
    return *recorder;
}

}  // namespace kva::test
