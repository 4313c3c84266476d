#pragma once
// Events from native code to the page, and the running application's handle.
#include <atomic>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kva {

// The events the page listens to, by name.
namespace event_name {
inline constexpr std::string_view term_data = "term://data";
inline constexpr std::string_view term_exit = "term://exit";
inline constexpr std::string_view llama_progress = "llama://progress";
inline constexpr std::string_view download_progress = "download://progress";
inline constexpr std::string_view update_available = "update://available";
inline constexpr std::string_view update_progress = "update://progress";
inline constexpr std::string_view gateway_status = "gateway://status";
// The window's close button or the window manager asks to close: the page
// answers with `close_window`, or keeps the window.
inline constexpr std::string_view close_requested = "window://close-requested";
}  // namespace event_name

// What the shell offers to code that is not itself part of the shell: events
// to the page and the end of the application. Callable from any thread. It is
// the one way out for events: whoever emits is handed one.
class app_handle {
public:
    virtual ~app_handle() = default;
    virtual void emit(std::string_view event, const ordered_json& payload) = 0;
    virtual void request_exit(int code) = 0;
};

// The application's handle from the start of the run, before the window
// exists: what it is given goes to the handle attached later (the window's),
// and is dropped until then.
class handle_relay final : public app_handle {
public:
    // Connects the relay to `target` (the first call wins).
    void attach(app_handle& target);
    bool attached() const { return target_.load() != nullptr; }
    void emit(std::string_view event, const ordered_json& payload) override;
    void request_exit(int code) override;

private:
    std::atomic<app_handle*> target_{nullptr};
};

}  // namespace kva
