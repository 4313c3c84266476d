/*
 * Command bodies for local model files, running model servers, and hf search, file listing and
 * download. Each reads its keys from the payload, calls the models layer and maps the results to
 * JSON. A missing key or a failure from a called function returns early through KVA_TRY or
 * KVA_CHECK as the failed answer. Commands with nothing to report answer null.
 */
#include "app/app_state.hpp"
#include "bridge/commands.hpp"
#include "models/hf_client.hpp"
#include "models/model_library.hpp"
#include "models/model_servers.hpp"

namespace kva {

result<ordered_json> local_models_command(const command_args&, command_env&) {
    ordered_json out = ordered_json::array();
    for (const LocalModel& model : list_local_models()) out.push_back(local_model_to_json(model));
    return out;
}

result<ordered_json> running_command(const command_args&, command_env& env) {
    ordered_json out = ordered_json::array();
    // The shared table of running servers is dereferenced, so `env.app.models` must be set.
    for (const RunningModelInfo& info : running_models(*env.app.models)) out.push_back(running_model_to_json(info));
    return out;
}

result<ordered_json> start_model_command(const command_args& args, command_env& env) {
    std::string id = KVA_TRY(args.text("id"));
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
    // The server has already been stopped by this point, so a failed removal fails the command
    // with the model no longer running.
    KVA_CHECK(remove_model_file(id));
    return nullptr;
}

result<ordered_json> runtimes_command(const command_args&, command_env&) {
    // A function-local static is built once, on the first call, and is then shared by every later
    // call.
    static runtimes_cache cache;  // for the life of the process
    return ordered_json(cached_runtimes(cache));
}

result<ordered_json> hf_search_command(const command_args& args, command_env&) {
    std::string query = KVA_TRY(args.text("q"));
    ordered_json out = ordered_json::array();
    // A failed search fails the whole command. Otherwise each hit is mapped in the order it was
    // returned, and no hits answers [].
    for (const auto& hit : KVA_TRY(hf_search(query))) out.push_back(hf_search_hit_to_json(hit));
    return out;
}

result<ordered_json> hf_files_command(const command_args& args, command_env&) {
    std::string repo = KVA_TRY(args.text("repo"));
    ordered_json out = ordered_json::array();
    for (const auto& file : KVA_TRY(hf_files(repo))) out.push_back(hf_file_to_json(file));
    return out;
}

result<ordered_json> download_model_command(const command_args& args, command_env& env) {
    std::string repo = KVA_TRY(args.text("repo"));
    std::string file = KVA_TRY(args.text("file"));
    // Both keys are read before anything is downloaded, so a missing `file` fails without any
    // network traffic.
    return ordered_json(KVA_TRY(download_model_body(env.handle, repo, file)));
}

}  // namespace kva
