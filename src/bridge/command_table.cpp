// Every command the page can call: its name, where it runs and its body.
// "main" commands run to completion on the UI thread; "task" commands run on
// the blocking pool and answer when their work ends.
//
// `tool` is a task: an agent's `run_command` may run for minutes or never end
// (a dev server, a watcher), and the window must stay live meanwhile. The
// agent awaits each tool call before it sends the next, so one conversation's
// tools still run in the order they were asked for. Calls sent without
// awaiting (the search pane's beside the agent's) run side by side, as two
// calls of any task command do; they are not queued per workspace, since a
// command that never ends would then hold every later tool of its workspace.
// `tool_stop` ends such a command: the page's Stop sends the key it gave it.
//
// The hub's search and file list are tasks too: a slow or stalled hub would
// hold the window for up to the request's time-out. They read only the
// settings file (replaced whole, never written in place), the environment
// and the models folder, as a download's task does; the page keeps the
// latest search's answer, whichever answers first.
#include "bridge/commands.hpp"
#include "bridge/dispatcher.hpp"

namespace kva {

// clang-format off
static const command commands[] = {
    {"get_settings",     run_on::main, get_settings_command},
    {"set_settings",     run_on::main, set_settings_command},
    {"env_has_hf_token", run_on::main, env_has_hf_token_command},
    {"app_info",         run_on::main, app_info_command},
    {"restart",          run_on::main, restart_command},
    {"close_window",     run_on::main, close_window_command},
    {"list_projects",    run_on::main, list_projects_command},
    {"add_project",      run_on::main, add_project_command},
    {"remove_project",   run_on::main, remove_project_command},
    {"rename_project",   run_on::main, rename_project_command},
    {"list_sessions",    run_on::main, list_sessions_command},
    {"save_session",     run_on::main, save_session_command},
    {"delete_session",   run_on::main, delete_session_command},
    {"data_notices",     run_on::main, data_notices_command},
    {"fs_tree",          run_on::main, fs_tree_command},
    {"fs_read",          run_on::main, fs_read_command},
    {"fs_write",         run_on::main, fs_write_command},
    {"fs_create",        run_on::main, fs_create_command},
    {"fs_delete",        run_on::main, fs_delete_command},
    {"fs_rename",        run_on::main, fs_rename_command},
    {"tool",             run_on::task, tool_command},
    {"tool_stop",        run_on::main, tool_stop_command},
    {"git",              run_on::task, git_command},
    {"term_spawn",       run_on::main, term_spawn_command},
    {"term_input",       run_on::main, term_input_command},
    {"term_kill",        run_on::main, term_kill_command},
    {"local_models",     run_on::main, local_models_command},
    {"delete_model",     run_on::main, delete_model_command},
    {"running",          run_on::main, running_command},
    {"runtimes",         run_on::task, runtimes_command},
    {"start_model",      run_on::task, start_model_command},
    {"stop_model",       run_on::task, stop_model_command},
    {"hf_search",        run_on::task, hf_search_command},
    {"hf_files",         run_on::task, hf_files_command},
    {"download_model",   run_on::task, download_model_command},
    {"install_update",   run_on::task, install_update_command},
};
// clang-format on

std::span<const command> command_table() { return commands; }

}  // namespace kva
