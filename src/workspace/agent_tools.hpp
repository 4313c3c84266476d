#pragma once
// The seven tools the agent can call through the `tool` command. Each answers
// a text: as the result when the tool ran (whatever it found), as the error
// when it could not do its work. Every path goes through the workspace guard.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

inline constexpr size_t read_file_limit = 200000;  // bytes of text answered by read_file
inline constexpr size_t run_output_limit = 40000;  // bytes of output answered by run_command

// A tool's string argument: the member `key` of `args` when `args` is an
// object and that member is a string; the empty text in every other case.
std::string tool_arg_str(const json& args, std::string_view key);

// Runs the tool called `name` (exact name) with `args` in the workspace
// `project`. "unknown tool NAME" for any other name. A run_command given a
// `stop_key` can be ended by stop_tool_call with that key.
result<std::string> run_tool(std::string_view project, std::string_view name, const json& args, std::string_view stop_key = {});

result<std::string> list_dir_tool(std::string_view project, std::string_view path);
result<std::string> read_file_tool(std::string_view project, std::string_view path);
result<std::string> find_files_tool(std::string_view project, std::string_view pattern);
result<std::string> search_tool(std::string_view project, std::string_view query);
result<std::string> write_file_tool(std::string_view project, std::string_view path, std::string_view content);
result<std::string> edit_file_tool(std::string_view project, std::string_view path, std::string_view old_text,
                                   std::string_view new_text);
// Runs a command line in the folder `cwd` with an empty input and answers
// "exit N\n" and its output (standard output, then standard error), once the
// shell itself has ended and its output has drained for a moment: what it
// started in the background runs on (and ends with the program).
result<std::string> run_command_tool(std::string_view project, std::string_view cwd, std::string_view command,
                                     std::string_view stop_key = {});

// Ends the run_command filed under `key` with every process it started, or
// keeps it from starting when it has not started yet; it then answers
// "stopped by the user".
status stop_tool_call(std::string_view key);

}  // namespace kva
