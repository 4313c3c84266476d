#pragma once
// The source-control pane's window on git: `git` runs "git ARGS" through the
// shell in the workspace folder, on the blocking pool.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kva {

// git's standard output (untrimmed) when it exits with 0; otherwise its
// standard error, trimmed, as the error text (which may be empty). `args` is
// handed to the shell as it stands.
result<std::string> git_body(std::string_view project, std::string_view args);

}  // namespace kva
