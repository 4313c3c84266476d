#include "workspace/agent_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/text.hpp"
#include "platform/fd_io.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/real_path.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/file_commands.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/tool_text.hpp"
#include "workspace/tree_walker.hpp"

namespace kva {
namespace fs = std::filesystem;

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

// The first `keep` bytes of a UTF-8 text file, checking the whole file as it
// streams by: a large file costs time but never memory. Only a regular file
// is read, so a FIFO or a device in the workspace never blocks or disturbs
// anything.
result<std::string> read_text_start(const fs::path& file, size_t keep) {
    unique_fd fd = KVA_TRY(open_regular_file(file));
    std::string kept;
    std::string chunk(65536 + 4, '\0');
    size_t carried = 0;  // bytes of an unfinished sequence at the chunk's start
    for (;;) {
        size_t n = KVA_TRY(read_some(fd.get(), chunk.data() + carried, chunk.size() - carried));
        if (n == 0) {
            // Bytes still carried at the end are a sequence cut short.
            KVA_CHECK(check_utf8(std::string_view(chunk.data(), carried)));
            return kept;
        }
        // A character cut by the end of this read waits for the next one.
        std::string_view bytes(chunk.data(), carried + n);
        size_t complete = complete_utf8_prefix(bytes);
        std::string_view whole = bytes.substr(0, complete);
        KVA_CHECK(check_utf8(whole));
        size_t room = keep - kept.size();
        kept.append(whole.substr(0, std::min(room, whole.size())));
        carried = bytes.size() - complete;
        std::memmove(chunk.data(), chunk.data() + complete, carried);
    }
}

result<std::string> read_text_whole(const fs::path& file) {
    std::string text = KVA_TRY(read_whole_file(file));  // regular files only, as read_file
    KVA_CHECK(check_utf8(text));
    return text;
}

// Whether `entry` is a folder, a link being followed only when it leads to a
// place inside the workspace folder `root`: a link that leads out (or
// nowhere) is a plain entry.
bool is_folder_inside(const fs::path& root, const fs::path& entry) {
    auto info = entry_at(entry);
    if (!info) return false;
    if (info->kind != entry_kind::link) return info->kind == entry_kind::directory;
    auto real = real_path(entry);
    if (!real || !path_is_inside(root, *real)) return false;
    auto target = entry_through_links(*real);
    return target && target->kind == entry_kind::directory;
}

// Non-overlapping occurrences, scanning on after each one; the empty text
// occurs at every character boundary, the end included.
size_t count_occurrences(std::string_view text, std::string_view part) {
    if (part.empty())
        return 1 + static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_utf8_continuation(c); }));
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

std::string tool_arg_str(const json& args, std::string_view key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

result<std::string> list_dir_tool(std::string_view project, std::string_view path) {
    fs::path folder = KVA_TRY(resolve_in_project(project, path));
    fs::path root = KVA_TRY(project_root(project));
    std::vector<std::string> names;
    for (const std::string& raw : KVA_TRY(folder_names(folder))) {
        std::string name = utf8_lossy(raw);
        if (is_skipped_walk_name(name)) continue;
        names.push_back(is_folder_inside(root, folder / std::string(raw)) ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return join_lines(names);
}

result<std::string> read_file_tool(std::string_view project, std::string_view path) {
    fs::path file = KVA_TRY(resolve_in_project(project, path));
    // One byte past the limit tells where the last character before it ends.
    std::string text = KVA_TRY(read_text_start(file, read_file_limit + 1));
    return cut_to_limit(std::move(text), read_file_limit);
}

result<std::string> find_files_tool(std::string_view project, std::string_view pattern) {
    fs::path root = KVA_TRY(resolve_in_project(project, ""));
    std::vector<std::string> paths;
    find_walk(root, unicode_lower(pattern), paths);
    if (paths.empty()) return std::string("no matches");
    return join_lines(paths);
}

result<std::string> search_tool(std::string_view project, std::string_view query) {
    fs::path root = KVA_TRY(resolve_in_project(project, ""));
    std::vector<std::string> hits;
    search_walk(root, query, hits);
    if (hits.empty()) return std::string("no matches");
    return join_lines(hits);
}

result<std::string> write_file_tool(std::string_view project, std::string_view path, std::string_view content) {
    fs::path file = KVA_TRY(resolve_in_project(project, path));
    KVA_CHECK(make_parent_folders(file));
    KVA_CHECK(write_text_file(file, content));
    return "wrote " + std::to_string(content.size()) + " bytes";
}

result<std::string> edit_file_tool(std::string_view project, std::string_view path, std::string_view old_text,
                                   std::string_view new_text) {
    fs::path file = KVA_TRY(resolve_in_project(project, path));
    std::string text = KVA_TRY(read_text_whole(file));
    size_t count = count_occurrences(text, old_text);
    if (count == 0) return fail("old_text not found in file");
    if (count > 1) return fail("old_text appears " + std::to_string(count) + " times \u2014 include more context");
    size_t at = old_text.empty() ? 0 : text.find(old_text);
    text.replace(at, old_text.size(), new_text);
    KVA_CHECK(write_text_file(file, text));
    return "edited " + std::string(path);
}

namespace {

constexpr const char* stopped_text = "stopped by the user";
// Stops asked for calls that had already ended are kept only this long a list.
constexpr size_t stopped_keys_kept = 256;

// The run_command calls that the page may stop, by the key it gave them. A
// stop may come before its call has started (the call then never starts) or
// while it runs (its whole process group is killed); the kill is sent under
// the lock, and a call leaves the table before its shell is reaped, so the
// pid signalled is never one handed on to another process.
struct stoppable_calls {
    std::mutex mutex;
    std::map<std::string, pid_t, std::less<>> running;  // 0 until the shell has started
    std::set<std::string, std::less<>> stopped;
};

stoppable_calls& stoppable() {
    static auto* instance = new stoppable_calls;  // never destroyed: task threads may outlive main
    return *instance;
}

// Enters the call; false when a stop for it came first.
bool enter_call(const std::string& key) {
    stoppable_calls& t = stoppable();
    std::lock_guard lock(t.mutex);
    if (t.stopped.erase(key) > 0) return false;
    t.running[key] = 0;
    return true;
}

// Files the call's shell; false when a stop came meanwhile (the group is then killed).
bool file_call_pid(const std::string& key, pid_t pid) {
    stoppable_calls& t = stoppable();
    std::lock_guard lock(t.mutex);
    t.running[key] = pid;
    if (!t.stopped.contains(key)) return true;
    (void)kill_process_group(pid);
    return false;
}

// Takes the call out; true when it was stopped.
bool leave_call(const std::string& key) {
    stoppable_calls& t = stoppable();
    std::lock_guard lock(t.mutex);
    t.running.erase(key);
    return t.stopped.erase(key) > 0;
}

// A shell run until it has itself ended, its output drained for a moment;
// processes it left in the background run on in its group.
result<finished_process> run_shell(child_launch launch, const std::string& key) {
    launch.in = stdio::null;
    launch.out = launch.err = stdio::pipe;
    child_process child = KVA_TRY(child_process::spawn(launch));
    if (!key.empty()) file_call_pid(key, child.pid());
    // Each stream keeps a little more than the limit: decoding turns each bad
    // byte into three, and the cut must see the byte after the limit; the
    // last three kept bytes may be half a character, so they are spare.
    auto said = read_until_exit(child, run_output_limit + 4);
    auto code = child.wait_unreaped();
    bool stopped = !key.empty() && leave_call(key);
    if (!said) {
        (void)child.kill_group();
        return fail(said.error());
    }
    if (!code) return fail(code.error());
    if (stopped) {
        (void)child.kill_group();
        return fail(stopped_text);
    }
    leave_in_background(std::move(child), std::move(said->out), std::move(said->err));
    return finished_process{*code, std::move(said->output)};
}

}  // namespace

result<std::string> run_command_tool(std::string_view project, std::string_view cwd, std::string_view command,
                                     std::string_view stop_key) {
    fs::path folder = KVA_TRY(resolve_in_project(project, cwd));
    std::string key(stop_key);
    if (!key.empty() && !enter_call(key)) return fail(stopped_text);
    auto run = run_shell(shell_command(command, folder), key);
    if (!key.empty()) leave_call(key);  // a spawn that failed left it in the table
    if (!run) return fail(run.error());
    std::string text = utf8_lossy(run->output.out);
    text += utf8_lossy(run->output.err);
    text = cut_to_limit(std::move(text), run_output_limit);
    text.resize(trim_unicode_space_end(text).size());
    return "exit " + std::to_string(static_cast<std::int32_t>(run->code)) + "\n" + text;
}

status stop_tool_call(std::string_view key) {
    stoppable_calls& t = stoppable();
    std::lock_guard lock(t.mutex);
    if (t.stopped.size() >= stopped_keys_kept) t.stopped.erase(t.stopped.begin());
    t.stopped.emplace(key);
    auto it = t.running.find(key);
    if (it != t.running.end() && it->second > 0) return kill_process_group(it->second);
    return {};
}

namespace {

// One row per tool: its exact name and how it runs with the call's
// arguments (a missing or non-string argument is the empty text).
struct tool_entry {
    std::string_view name;
    result<std::string> (*run)(std::string_view project, const json& args, std::string_view stop_key);
};

using tool_args = const json&;

// clang-format off
const tool_entry tools[] = {
    {"list_dir",    [](std::string_view p, tool_args a, std::string_view) { return list_dir_tool(p, tool_arg_str(a, "path")); }},
    {"read_file",   [](std::string_view p, tool_args a, std::string_view) { return read_file_tool(p, tool_arg_str(a, "path")); }},
    {"find_files",  [](std::string_view p, tool_args a, std::string_view) { return find_files_tool(p, tool_arg_str(a, "pattern")); }},
    {"search",      [](std::string_view p, tool_args a, std::string_view) { return search_tool(p, tool_arg_str(a, "query")); }},
    {"write_file",  [](std::string_view p, tool_args a, std::string_view) {
         return write_file_tool(p, tool_arg_str(a, "path"), tool_arg_str(a, "content")); }},
    {"edit_file",   [](std::string_view p, tool_args a, std::string_view) {
         return edit_file_tool(p, tool_arg_str(a, "path"), tool_arg_str(a, "old_text"), tool_arg_str(a, "new_text")); }},
    {"run_command", [](std::string_view p, tool_args a, std::string_view stop_key) {
         return run_command_tool(p, tool_arg_str(a, "cwd"), tool_arg_str(a, "command"), stop_key); }},
};
// clang-format on

}  // namespace

result<std::string> run_tool(std::string_view project, std::string_view name, const json& args, std::string_view stop_key) {
    for (const tool_entry& tool : tools)
        if (tool.name == name) return tool.run(project, args, stop_key);
    return fail("unknown tool " + std::string(name));
}

}  // namespace kva
