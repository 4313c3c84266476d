/*
 * Each command reads its arguments and works on the running-server table shared through
 * env.app.models, then answers JSON. Errors from arguments or from the work pass back unchanged
 * through KVA_TRY and KVA_CHECK.
 */
#include "app/model_commands.hpp"

#include "app/app_state.hpp"
#include "models/model_library.hpp"
#include "models/model_servers.hpp"

namespace kva {

result<ordered_json> running_command(const command_args&, command_env& env) {
    ordered_json out = ordered_json::array();
    // An empty table answers an empty array, not null.
    for (const RunningModelInfo& info : running_models(*env.app.models)) out.push_back(running_model_to_json(info));
    return out;
}

result<ordered_json> start_model_command(const command_args& args, command_env& env) {
    std::string id = KVA_TRY(args.text("id"));
    // The start's value is unwrapped and answered as the command's own.
    return KVA_TRY(start_model_server(*env.app.models, id));
}

result<ordered_json> stop_model_command(const command_args& args, command_env& env) {
    std::string id = KVA_TRY(args.text("id"));
    stop_model_server(*env.app.models, id);
    return nullptr;
}

result<ordered_json> delete_model_command(const command_args& args, command_env& env) {
    std::string id = KVA_TRY(args.text("id"));
    // The server goes first, whatever the id: it must not hold a file that
    // is about to disappear.
    stop_model_server(*env.app.models, id);
    // When removal fails its error is answered, but the server has already been stopped.
    KVA_CHECK(remove_model_file(id));
    return nullptr;
}

}  // namespace kva
