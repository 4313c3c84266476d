#pragma once
// Taking a command's arguments out of its JSON payload, with the exact
// argument-error texts; and what a command body is handed besides them.
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

// The running program's shared state. The app layer defines it (it holds the
// subsystems' shared tables); below that layer it is only passed on.
struct App;

class command_args {
public:
    command_args(std::string_view command, const json& payload) : command_(command), payload_(payload) {}

    result<std::string> text(const char* key) const;
    // A text that may be left out: `fallback` when the key is missing.
    result<std::string> text_or(const char* key, std::string_view fallback) const;
    result<bool> boolean(const char* key) const;
    // Any JSON value, passed on unread (it must still be present).
    result<json> value(const char* key) const;

    // A record read by `reader`, whose error text becomes the reason.
    template <class Reader>
    auto record(const char* key, Reader reader) const -> decltype(reader(std::declval<const json&>())) {
        const json* member = KVA_TRY(find(key));
        auto read = reader(*member);
        if (!read) return fail(invalid(key, read.error()));
        return read;
    }

private:
    result<const json*> find(const char* key) const;
    std::string invalid(const char* key, const std::string& reason) const;

    std::string command_;
    const json& payload_;
};

// What a command body is handed besides its arguments.
struct command_env {
    App& app;
    app_handle& handle;
};

using command_handler = result<ordered_json> (*)(const command_args&, command_env&);

}  // namespace kva
