#pragma once
// The one entry point for the page's command calls.
#include <memory>
#include <span>
#include <string_view>

#include "bridge/command_args.hpp"
#include "core/command_reply.hpp"

namespace kva {

enum class run_on { main, task };

struct command {
    std::string_view name;
    run_on where;
    command_handler handler;
};

// Every command the page can call (command_table.cpp).
std::span<const command> command_table();

// True when `name` is a command (the call has been or will be answered once);
// false, with nothing answered, for an unknown name.
bool dispatch_command(std::string_view name, json payload, command_env env, std::shared_ptr<command_reply> reply);

// The same over a given table (tests use tables of their own).
bool dispatch_from(std::span<const command> table, std::string_view name, json payload, command_env env,
                   std::shared_ptr<command_reply> reply);

// "Command X not found", the answer for an unknown name.
std::string command_not_found_text(std::string_view name);

// Dispatches one of the page's calls, answering "Command X not found" for an
// unknown name: every call is answered once.
void answer_call(std::string_view name, json payload, command_env env, std::shared_ptr<command_reply> reply);

}  // namespace kva
