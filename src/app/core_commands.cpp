/*
 * Answers the stored settings as JSON, or reads the "s" argument as Settings and saves it,
 * answering null.
 */
#include "app/core_commands.hpp"

#include "core/settings.hpp"

namespace kva {

result<ordered_json> get_settings_command(const command_args&, command_env&) {
    return settings_to_json(load_settings());
}

result<ordered_json> set_settings_command(const command_args& args, command_env&) {
    Settings s = KVA_TRY(args.record("s", settings_from_json));
    KVA_CHECK(save_settings(s));
    return nullptr;
}

}  // namespace kva
