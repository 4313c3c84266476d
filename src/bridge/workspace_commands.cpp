/*
 * Command bodies for project files, agent tools, git and terminals. Each reads its keys in a fixed
 * order, so the first missing or wrongly typed key is the one reported, and only then hands them
 * to the workspace layer. fs_tree flattens each entry into an object. Tool runs and git answer
 * their result as JSON, and the other commands answer null once the workspace call has succeeded.
 * Only the terminal spawn uses the env, passing its app handle on.
 */
#include "bridge/commands.hpp"
#include "workspace/agent_tools.hpp"
#include "workspace/file_commands.hpp"
#include "workspace/git_command.hpp"
#include "workspace/terminals.hpp"

namespace kva {

result<ordered_json> fs_tree_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string path = KVA_TRY(args.text("path"));
    ordered_json array = ordered_json::array();
    // ordered_json keeps insertion order, so each entry always comes out as name, path, dir, size,
    // e.g. {"name":"a.txt","path":"src/a.txt","dir":false,"size":12}.
    for (const FsEntry& e : KVA_TRY(list_project_folder(project, path))) {
        ordered_json o;
        o["name"] = e.name;
        o["path"] = e.path;
        o["dir"] = e.dir;
        o["size"] = e.size;
        array.push_back(std::move(o));
    }
    return array;
}

result<ordered_json> fs_read_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string path = KVA_TRY(args.text("path"));
    return ordered_json(KVA_TRY(read_project_text(project, path)));
}

result<ordered_json> fs_write_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string path = KVA_TRY(args.text("path"));
    // `content` must be a JSON string: a number or null fails with the type mismatch and is not
    // converted to text.
    std::string content = KVA_TRY(args.text("content"));
    KVA_CHECK(write_project_text(project, path, content));
    return nullptr;
}

result<ordered_json> fs_create_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string path = KVA_TRY(args.text("path"));
    // `dir` is required and must be a JSON boolean, so "dir": 1 fails.
    bool dir = KVA_TRY(args.boolean("dir"));
    KVA_CHECK(create_project_entry(project, path, dir));
    return nullptr;
}

result<ordered_json> fs_delete_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string path = KVA_TRY(args.text("path"));
    KVA_CHECK(delete_project_entry(project, path));
    return nullptr;
}

result<ordered_json> fs_rename_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string from = KVA_TRY(args.text("from"));
    std::string to = KVA_TRY(args.text("to"));
    KVA_CHECK(rename_project_entry(project, from, to));
    return nullptr;
}

result<ordered_json> tool_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string name = KVA_TRY(args.text("name"));
    // value() only checks that the key is present; what shape the arguments must have is left to
    // run_tool.
    json tool_args = KVA_TRY(args.value("args"));
    // An absent `call` gives an empty key, but a present `call` that is not a string still fails.
    // tool_stop_command reads the same `call` key.
    std::string stop_key = KVA_TRY(args.text_or("call", ""));
    return ordered_json(KVA_TRY(run_tool(project, name, tool_args, stop_key)));
}

result<ordered_json> tool_stop_command(const command_args& args, command_env&) {
    // Here `call` is required, unlike in tool_command.
    std::string key = KVA_TRY(args.text("call"));
    KVA_CHECK(stop_tool_call(key));
    return nullptr;
}

result<ordered_json> git_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    // The git arguments arrive as one text, not an array, and are handed to git_body unsplit.
    std::string git_args = KVA_TRY(args.text("args"));
    return ordered_json(KVA_TRY(git_body(project, git_args)));
}

result<ordered_json> term_spawn_command(const command_args& args, command_env& env) {
    std::string id = KVA_TRY(args.text("id"));
    std::string project = KVA_TRY(args.text("project"));
    std::string cwd = KVA_TRY(args.text("cwd"));
    std::string cmd = KVA_TRY(args.text("cmd"));
    // The app handle from the env goes to spawn_terminal together with the id.
    KVA_CHECK(spawn_terminal(env.handle, id, project, cwd, cmd));
    return nullptr;
}

result<ordered_json> term_input_command(const command_args& args, command_env&) {
    std::string id = KVA_TRY(args.text("id"));
    std::string text = KVA_TRY(args.text("text"));
    KVA_CHECK(terminal_input(id, text));
    return nullptr;
}

result<ordered_json> term_kill_command(const command_args& args, command_env&) {
    std::string id = KVA_TRY(args.text("id"));
    KVA_CHECK(kill_terminal(id));
    return nullptr;
}

}  // namespace kva
