#include "core/sessions.hpp"

#include <algorithm>
#include <system_error>

#include "core/projects.hpp"
#include "core/settings.hpp"
#include "core/stored_file.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace kva {
namespace fs = std::filesystem;

bool is_valid_session_id(std::string_view id) {
    return id.find_first_of(std::string_view("/\\.:\0", 5)) == std::string_view::npos;
}

fs::path sessions_dir(std::string_view project_id) {
    fs::path dir = data_dir() / "sessions" / std::string(project_id);
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}

namespace {

constexpr const char* session_keys[] = {"id", "title", "updated", "messages"};

bool is_session_key(std::string_view key) {
    return std::ranges::any_of(session_keys, [&](const char* k) { return key == k; });
}

result<Session> session_from_members(const json* members[4]) {
    Session s;
    s.id = KVA_TRY(read_json_string(*members[0]));
    s.title = KVA_TRY(read_json_string(*members[1]));
    s.updated = KVA_TRY(read_json_integer<std::uint64_t>(*members[2], "u64"));
    s.messages = *members[3];
    return s;
}

}  // namespace

result<Session> session_from_json(const json& value) {
    const json* members[4];
    if (value.is_array()) {
        if (value.size() != 4)
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct Session with 4 elements");
        for (size_t i = 0; i < 4; ++i) members[i] = &value[i];
        return session_from_members(members);
    }
    if (!value.is_object()) return fail(json_type_mismatch(value, "struct Session"));
    for (size_t i = 0; i < 4; ++i) {
        auto it = value.find(session_keys[i]);
        if (it == value.end()) return fail(std::string("missing field `") + session_keys[i] + "`");
        members[i] = &*it;
    }
    return session_from_members(members);
}

ordered_json session_to_json(const Session& s) {
    ordered_json o;
    o["id"] = s.id;
    o["title"] = s.title;
    o["updated"] = s.updated;
    o["messages"] = ordered_json(s.messages);
    return o;
}

std::string session_file_text(const Session& s) { return to_compact(session_to_json(s)); }

static result<Session> session_from_text(std::string_view bytes) {
    // Only the record's own keys count twice: the messages are the page's
    // data, kept as its own reader would read them (the last of two equal
    // keys counts), and an unknown member is skipped whatever it holds.
    return session_from_json(KVA_TRY(parse_json_strict(bytes, {1, is_session_key})));
}

static result<Session> read_session_file(const fs::path& file) { return session_from_text(KVA_TRY(read_whole_file(file))); }

static bool readable_session(std::string_view bytes) { return session_from_text(bytes).has_value(); }

// What an unreadable file leaves the user with, for its notice.
static constexpr std::string_view unreadable_session = "the session is left out of the list";

// A workspace's sessions are changed under one lock, its folder's, held from
// a session file's read to its replace: "sessions/<workspace id>.lock".
static result<file_lock> lock_sessions(const fs::path& folder) { return file_lock::hold(lock_file_beside(folder)); }

std::vector<Session> load_sessions(const fs::path& folder) {
    std::vector<Session> sessions;
    std::vector<fs::path> unreadable;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    while (!ec && it != end) {
        if (auto s = read_session_file(it->path())) sessions.push_back(std::move(*s));
        // Only the names this program writes count as lost sessions: a
        // ".bad" copy, a temporary file mid-write or a file of the user's
        // own is skipped without a word.
        else if (std::error_code kind; it->path().extension() == ".json" && it->is_regular_file(kind))
            unreadable.push_back(it->path());
        it.increment(ec);
    }
    if (!unreadable.empty()) {
        // Judged again under the lock: another instance may have saved the
        // session whole since it was read.
        if (auto lock = lock_sessions(folder))
            for (const fs::path& file : unreadable) (void)keep_unparsable_aside(file, readable_session, unreadable_session);
    }
    std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) { return a.updated > b.updated; });
    return sessions;
}

static fs::path session_file(const fs::path& folder, const std::string& id) { return folder / (id + ".json"); }

result<std::vector<Session>> project_sessions(std::string_view project) {
    if (!is_plain_project_id(project)) return fail("unknown project");
    return load_sessions(sessions_dir(project));
}

status save_session(std::string_view project, const Session& s) {
    if (!is_plain_project_id(project)) return fail("unknown project");
    if (!is_valid_session_id(s.id)) return fail("bad session id");
    fs::path folder = sessions_dir(project);
    auto lock = KVA_TRY(lock_sessions(folder));
    // A session file its reader skipped is kept aside rather than lost.
    return replace_stored_file(session_file(folder, s.id), session_file_text(s), 0600, readable_session, unreadable_session);
}

status delete_session(std::string_view project, std::string_view id) {
    if (!is_plain_project_id(project)) return fail("unknown project");
    if (!is_valid_session_id(id)) return fail("bad session id");
    fs::path folder = sessions_dir(project);
    auto lock = KVA_TRY(lock_sessions(folder));
    return remove_file(session_file(folder, std::string(id)));
}

}  // namespace kva
