#pragma once
// Commands of the application core that have no other home.
#include "core/command_args.hpp"

namespace kva {

result<ordered_json> get_settings_command(const command_args&, command_env&);
result<ordered_json> set_settings_command(const command_args&, command_env&);

}  // namespace kva
