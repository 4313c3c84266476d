#pragma once
// The adapters between the page's command calls and the layers below: each
// takes its arguments by key (with command_args' exact error texts), calls
// the function that does the work and answers its JSON. The command table
// lists them; the work itself lives with its subsystem.
#include "bridge/command_args.hpp"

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
result<ordered_json> data_notices_command(const command_args&, command_env&);

// The workspace: its files, the agent's tools, git and terminals
// (workspace_commands.cpp).
result<ordered_json> fs_tree_command(const command_args&, command_env&);
result<ordered_json> fs_read_command(const command_args&, command_env&);
result<ordered_json> fs_write_command(const command_args&, command_env&);
result<ordered_json> fs_create_command(const command_args&, command_env&);
result<ordered_json> fs_delete_command(const command_args&, command_env&);
result<ordered_json> fs_rename_command(const command_args&, command_env&);
// `tool` (project, name, args, optional call: the key that stops it) → the tool's text.
result<ordered_json> tool_command(const command_args&, command_env&);
// `tool_stop` (call) → null, after stop_tool_call.
result<ordered_json> tool_stop_command(const command_args&, command_env&);
// `git` (project, args) → git's standard output. A task command.
result<ordered_json> git_command(const command_args&, command_env&);
result<ordered_json> term_spawn_command(const command_args&, command_env&);
result<ordered_json> term_input_command(const command_args&, command_env&);
result<ordered_json> term_kill_command(const command_args&, command_env&);

// The models: on disk, running, and on the hub (model_commands.cpp).
result<ordered_json> local_models_command(const command_args&, command_env&);
// `running`: the running servers as a JSON array.
result<ordered_json> running_command(const command_args&, command_env&);
// `start_model` (`id`): the server's port once it answers.
result<ordered_json> start_model_command(const command_args&, command_env&);
// `stop_model` (`id`).
result<ordered_json> stop_model_command(const command_args&, command_env&);
// `delete_model` (`id`): stops the model's server, then removes its file.
result<ordered_json> delete_model_command(const command_args&, command_env&);
result<ordered_json> runtimes_command(const command_args&, command_env&);
result<ordered_json> hf_search_command(const command_args&, command_env&);
result<ordered_json> hf_files_command(const command_args&, command_env&);
result<ordered_json> download_model_command(const command_args&, command_env&);

// The running program: what it is, its restart and its update
// (app_commands.cpp).
result<ordered_json> app_info_command(const command_args&, command_env&);
result<ordered_json> env_has_hf_token_command(const command_args&, command_env&);
result<ordered_json> restart_command(const command_args&, command_env&);
result<ordered_json> close_window_command(const command_args&, command_env&);
result<ordered_json> install_update_command(const command_args&, command_env&);

}  // namespace kva
