#pragma once
// The chats of each workspace: one file per chat under "sessions/<workspace id>".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

struct Session {
    std::string id;
    std::string title;
    std::uint64_t updated = 0;  // Unix seconds, set by the page
    json messages;              // the page's chat, kept as it came

    bool operator==(const Session&) const = default;
};

// True for a session id that can name a file: free of "/", "\", ".", ":"
// and NUL (the empty id is allowed: its file is ".json").
bool is_valid_session_id(std::string_view id);

// The workspace's session folder, created (with its parents) on every call;
// a failure to create it is ignored. The caller checks the id first.
std::filesystem::path sessions_dir(std::string_view project_id);

// Reads a session in its object form (all four keys; others skipped) or
// array form (exactly four values); the error is the reader's description.
result<Session> session_from_json(const json& value);

// The record in field order; the members of objects inside `messages` come
// out in ascending key order.
ordered_json session_to_json(const Session& s);

// The exact stored text: compact, no final line break.
std::string session_file_text(const Session& s);

// Every readable session of the folder, newest first (equal times keep the
// folder's listing order). Unreadable or invalid files are skipped; one
// named "*.json" (a session this program wrote) is moved to its ".bad" copy
// with a notice, so the loss is told once and the next save cannot hide it.
std::vector<Session> load_sessions(const std::filesystem::path& folder);

// The sessions of the workspace `project`, newest first ("unknown project"
// for an id that could not be one).
result<std::vector<Session>> project_sessions(std::string_view project);

// Stores a session of the workspace `project` ("unknown project", "bad
// session id"); a file there that its reader skipped is kept aside first.
// A session is written whole by the page, so there is no read to guard but
// that check: the workspace's lock ("sessions/<id>.lock") is held across it
// and the replace, and across a removal.
status save_session(std::string_view project, const Session& s);

// Removes a session of the workspace `project` ("unknown project", "bad
// session id", or the system's text).
status delete_session(std::string_view project, std::string_view id);

}  // namespace kva
