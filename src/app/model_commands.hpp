#pragma once
// The commands that work on the table of running model servers, which the
// app layer holds for the commands, the gateway and the window.
#include "core/command_args.hpp"

namespace kva {

// Command `running`: the running servers as a JSON array.
result<ordered_json> running_command(const command_args& args, command_env& env);
// Command `start_model` (`id`): the server's port once it answers.
result<ordered_json> start_model_command(const command_args& args, command_env& env);
// Command `stop_model` (`id`).
result<ordered_json> stop_model_command(const command_args& args, command_env& env);
// Command `delete_model` (`id`): stops the model's server, then removes its file.
result<ordered_json> delete_model_command(const command_args& args, command_env& env);

}  // namespace kva
