#pragma once
// The source-control pane's window on git: `git` runs "git ARGS" through the
// shell in the workspace folder, on the blocking pool.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command_args.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace kva {

// The shell command line "git ARGS" in `folder`, with settings that keep git
// from running any program the folder's configuration names (fsmonitor,
// hooks, filters), names unquoted and no optional index write.
child_launch git_launch(std::string_view args, const std::filesystem::path& folder);

// git's standard output (untrimmed) when it exits with 0; otherwise its
// standard error, trimmed, as the error text (which may be empty). `args` is
// handed to the shell as it stands.
result<std::string> git_body(std::string_view project, std::string_view args);

// `git` (project, args) → git's standard output. A task command.
result<ordered_json> git_command(const command_args& args, command_env& env);

}  // namespace kva
