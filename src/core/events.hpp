#pragma once
// Events from native code to the page, and the running application's handle.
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
}  // namespace event_name

// What the shell offers to code that is not itself part of the shell: events
// to the page and the end of the application. Callable from any thread.
class app_handle {
public:
    virtual ~app_handle() = default;
    virtual void emit(std::string_view event, const ordered_json& payload) = 0;
    virtual void request_exit(int code) = 0;
};

// The process-wide handle, filled once by the setup hook. Threads without a
// handle of their own emit through it; before it is filled events are dropped.
// Answers false (and keeps the first) when the slot was already filled.
bool set_app_handle_slot(app_handle* handle);
app_handle* app_handle_slot();

// Sends one named event through the slot's handle (dropped while it is empty).
void emit_event_json(std::string_view event, const ordered_json& payload);

}  // namespace kva
