#pragma once
// The one entry point for the page's command calls.
#include <memory>
#include <span>
#include <string_view>

#include "core/command_args.hpp"

namespace kva {

enum class run_on { main, task };

struct command {
    std::string_view name;
    run_on where;
    command_handler handler;
};

// Every command the page can call (command_table.cpp).
std::span<const command> command_table();

// Delivers one answer to the waiting script. Implementations answer exactly
// once, from any thread.
class command_reply {
public:
    virtual ~command_reply() = default;
    virtual void send(result<ordered_json> answer) = 0;
};

// True when `name` is a command (the call has been or will be answered once);
// false, with nothing answered, for an unknown name.
bool dispatch_command(std::string_view name, json payload, command_env env,
                      std::shared_ptr<command_reply> reply);

// The same over a given table (tests use tables of their own).
bool dispatch_from(std::span<const command> table, std::string_view name, json payload, command_env env,
                   std::shared_ptr<command_reply> reply);

// "Command X not found", the shell's answer for an unknown name.
std::string command_not_found_text(std::string_view name);

}  // namespace kva
