#include "app/app_info.hpp"
#include "bridge/commands.hpp"
#include "update/updater.hpp"

namespace kva {

result<ordered_json> app_info_command(const command_args&, command_env& env) { return app_info(env.app); }

result<ordered_json> env_has_hf_token_command(const command_args&, command_env&) { return env_has_hf_token(); }

result<ordered_json> restart_command(const command_args&, command_env& env) {
    // The path was fixed at start-up, which ends when it cannot be had; so
    // this failure is kept only for completeness and answers without exiting.
    UpdatePaths paths = KVA_TRY(update_paths());
    restart_with(env.handle, paths.exe);
    return nullptr;
}

// The page's answer to the window's close request: nothing unsaved, or the
// user chose to drop it. Ends the run as the window's close button used to.
result<ordered_json> close_window_command(const command_args&, command_env& env) {
    env.handle.request_exit(0);
    return nullptr;
}

result<ordered_json> install_update_command(const command_args& args, command_env& env) {
    std::string url = KVA_TRY(args.text("url"));
    UpdatePaths paths = KVA_TRY(update_paths());
    return install_update_body(env.handle, url, paths);
}

}  // namespace kva
