#include "workspace/git_command.hpp"

#include "core/json.hpp"
#include "platform/process.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/tool_text.hpp"

namespace kva {

result<std::string> git_body(std::string_view project, std::string_view args) {
    std::filesystem::path folder = KVA_TRY(resolve_in_project(project, ""));
    std::string line = "git " + std::string(args);
    // Both outputs are read at the same time, so a git that writes much to
    // its error stream before its output (or the reverse) never stalls.
    finished_process run = KVA_TRY(run_to_end(shell_command(line, folder)));
    if (run.code == 0) return utf8_lossy(run.output.out);
    return fail(std::string(trim_unicode_space(utf8_lossy(run.output.err))));
}

}  // namespace kva
