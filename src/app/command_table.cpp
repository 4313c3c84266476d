// Every command the page can call: its name, where it runs and its body.
// "main" commands run to completion on the UI thread; "task" commands run on
// the blocking pool and answer when their work ends.
#include "app/core_commands.hpp"
#include "app/dispatcher.hpp"

namespace kva {

static const command commands[] = {
    {"get_settings",     run_on::main, get_settings_command},
    {"set_settings",     run_on::main, set_settings_command},
};

std::span<const command> command_table() { return commands; }

}  // namespace kva
