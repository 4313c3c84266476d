#include "workspace/git_command.hpp"

#include <set>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/tool_text.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;

using setting = std::pair<std::string, std::string>;

// The filter drivers that any configuration git reads in `folder` defines
// ("filter.<name>.<key>"; a name may hold dots). Reading the configuration
// runs nothing.
std::set<std::string> filter_drivers(const fs::path& folder) {
    child_launch launch;
    launch.argv = {"git", "config", "--null", "--name-only", "--get-regexp", "^filter\\."};
    launch.folder = folder;
    std::set<std::string> names;
    auto run = run_to_end(std::move(launch), 1024 * 1024);
    if (!run || run->code != 0) return names;
    std::string_view rest = run->output.out;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view key = rest.substr(0, end);
        size_t first = key.find('.'), last = key.rfind('.');
        if (first != last) names.emplace(key.substr(first + 1, last - first - 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return names;
}

// The pane reads git on its own, at boot and on every change: opening a
// folder must not run a program that the folder's own configuration names.
// These settings come after every configuration file, so they win: no
// fsmonitor hook, no hooks at all (a status that refreshes the index runs
// "post-index-change"), no clean or smudge filter, no index write (so no
// lock held against the user's own git), names unquoted. The diff's external
// programs and text conversions are turned off by its own options, which the
// page gives.
std::vector<setting> git_read_settings(const fs::path& folder) {
    std::vector<setting> settings = {
        {"core.fsmonitor", "false"},
        {"core.hooksPath", "/dev/null"},
        {"core.quotePath", "false"},
    };
    for (const std::string& name : filter_drivers(folder)) {
        for (const char* key : {"clean", "smudge", "process"}) settings.emplace_back("filter." + name + "." + key, "");
        settings.emplace_back("filter." + name + ".required", "false");
    }
    return settings;
}

}  // namespace

child_launch git_launch(std::string_view args, const fs::path& folder) {
    child_launch launch = shell_command("git " + std::string(args), folder);
    std::vector<setting> settings = git_read_settings(folder);
    launch.set_env("GIT_CONFIG_COUNT", std::to_string(settings.size()));
    for (size_t i = 0; i < settings.size(); ++i) {
        launch.set_env("GIT_CONFIG_KEY_" + std::to_string(i), settings[i].first);
        launch.set_env("GIT_CONFIG_VALUE_" + std::to_string(i), settings[i].second);
    }
    launch.set_env("GIT_OPTIONAL_LOCKS", "0");
    return launch;
}

result<std::string> git_body(std::string_view project, std::string_view args) {
    std::filesystem::path folder = KVA_TRY(resolve_in_project(project, ""));
    // Both outputs are read at the same time, so a git that writes much to
    // its error stream before its output (or the reverse) never stalls.
    finished_process run = KVA_TRY(run_to_end(git_launch(args, folder)));
    if (run.code == 0) return utf8_lossy(run.output.out);
    return fail(std::string(trim_unicode_space(utf8_lossy(run.output.err))));
}

result<ordered_json> git_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string git_args = KVA_TRY(args.text("args"));
    return ordered_json(KVA_TRY(git_body(project, git_args)));
}

}  // namespace kva
