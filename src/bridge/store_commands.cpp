/*
 * Command bodies for settings, projects, sessions and notices about unreadable stored files. Each
 * pulls its required keys out of the payload first, so a missing or wrongly typed key fails with
 * the argument error text before the store is touched. It then calls the store and answers the
 * converted record or list, or null once a write has succeeded. Lists are JSON arrays in the
 * store's order, and an empty store answers [].
 */
#include "bridge/commands.hpp"
#include "core/projects.hpp"
#include "core/sessions.hpp"
#include "core/settings.hpp"
#include "core/stored_file.hpp"

namespace kva {

// load_settings hands back a value, not a result, so this command has no failure path of its own.
result<ordered_json> get_settings_command(const command_args&, command_env&) { return settings_to_json(load_settings()); }

result<ordered_json> set_settings_command(const command_args& args, command_env&) {
    // When settings_from_json rejects the record, its text becomes the reason, as in "invalid args
    // `s` for command `<name>`: <reader's text>".
    Settings s = KVA_TRY(args.record("s", settings_from_json));
    KVA_CHECK(save_settings(s));
    return nullptr;
}

result<ordered_json> list_projects_command(const command_args&, command_env&) {
    ordered_json array = ordered_json::array();
    for (const Project& p : load_projects()) array.push_back(project_to_json(p));
    return array;
}

result<ordered_json> add_project_command(const command_args& args, command_env&) {
    std::string path = KVA_TRY(args.text("path"));
    return project_to_json(KVA_TRY(add_project(path)));
}

result<ordered_json> remove_project_command(const command_args& args, command_env&) {
    std::string id = KVA_TRY(args.text("id"));
    KVA_CHECK(remove_project(id));
    return nullptr;
}

result<ordered_json> rename_project_command(const command_args& args, command_env&) {
    std::string id = KVA_TRY(args.text("id"));
    std::string name = KVA_TRY(args.text("name"));
    KVA_CHECK(rename_project(id, name));
    return nullptr;
}

result<ordered_json> list_sessions_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    ordered_json array = ordered_json::array();
    // A failure to list the project's sessions fails the command, while a project without sessions
    // answers [].
    for (const Session& s : KVA_TRY(project_sessions(project))) array.push_back(session_to_json(s));
    return array;
}

result<ordered_json> save_session_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    // The project key is read first, so a payload missing both keys reports `project` rather than
    // the session.
    Session s = KVA_TRY(args.record("session", session_from_json));
    KVA_CHECK(save_session(project, s));
    return nullptr;
}

result<ordered_json> delete_session_command(const command_args& args, command_env&) {
    std::string project = KVA_TRY(args.text("project"));
    std::string id = KVA_TRY(args.text("id"));
    KVA_CHECK(delete_session(project, id));
    return nullptr;
}

// The stored files found unreadable since the last call (each moved to its
// ".bad" copy), as texts for the user; each is answered once.
result<ordered_json> data_notices_command(const command_args&, command_env&) {
    ordered_json array = ordered_json::array();
    // The texts are moved out of the returned list into the array instead of being copied.
    for (std::string& text : take_stored_file_notices()) array.push_back(std::move(text));
    return array;
}

}  // namespace kva
