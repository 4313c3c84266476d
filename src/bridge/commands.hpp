#pragma once
// The adapters between the page's command calls and the layers below: each
// takes its arguments by key (with command_args' exact error texts), calls
// the function that does the work and answers its JSON. The command table
// lists them; the work itself lives with its subsystem.
#include "core/command_args.hpp"

namespace kva {

// The stored records (store_commands.cpp).
result<ordered_json> get_settings_command(const command_args&, command_env&);
result<ordered_json> set_settings_command(const command_args&, command_env&);
result<ordered_json> list_projects_command(const command_args&, command_env&);
result<ordered_json> add_project_command(const command_args&, command_env&);
result<ordered_json> remove_project_command(const command_args&, command_env&);
result<ordered_json> rename_project_command(const command_args&, command_env&);
result<ordered_json> list_sessions_command(const command_args&, command_env&);
result<ordered_json> save_session_command(const command_args&, command_env&);
result<ordered_json> delete_session_command(const command_args&, command_env&);

}  // namespace kva
