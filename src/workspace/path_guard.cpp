#include "workspace/path_guard.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/projects.hpp"
#include "platform/os_error.hpp"
#include "platform/files.hpp"
#include "platform/real_path.hpp"

namespace kva {
namespace fs = std::filesystem;

namespace {

constexpr const char* escapes_text = "path escapes the project folder";

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Listings show a name that is not UTF-8 with U+FFFD in place of its bad
// bytes, so a name holding U+FFFD is matched against the folder's real
// names as they are shown: it means the one entry shown that way, and is
// refused when more than one is (never another file than the one listed).
// A name that matches nothing is taken as it is (a new file).
// `above` names the folder from the file system's root.
result<std::string> listed_name(const std::vector<std::string>& above, std::string_view name) {
    if (name.find(replacement_character) == std::string_view::npos) return std::string(name);
    fs::path folder = "/";
    for (const std::string& n : above) folder /= n;
    auto real = folder_names(folder);
    if (!real) return std::string(name);  // the folder's own error comes later
    std::vector<std::string> matches;
    for (std::string& n : *real)
        if (utf8_lossy(n) == name) matches.push_back(std::move(n));
    if (matches.size() > 1)
        return fail("ambiguous name: more than one entry is shown as " + std::string(name) + " (a name that is not UTF-8)");
    return matches.empty() ? std::string(name) : std::move(matches.front());
}

// Appends the relative path to the root name by name: "/" and "\" both
// separate, empty and "." names are dropped, ".." removes the name before it
// but never climbs above the file system's root. Links are not looked at
// here; the real path of the result is taken afterwards. A name shown
// lossily becomes the real name it stands for (listed_name).
result<fs::path> join_lexically(const fs::path& root, std::string_view relative) {
    std::vector<std::string> names;
    for (const fs::path& part : root.relative_path()) names.push_back(part.string());
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view name = relative.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(KVA_TRY(listed_name(names, name)));
        }
        start = end + 1;
    }
    fs::path joined = "/";
    for (const std::string& name : names) joined /= name;
    return joined;
}

struct resolved {
    fs::path root;
    fs::path joined;  // root and relative path, before links are followed
    fs::path target;  // the real path of what `joined` names
};

result<resolved> resolve(std::string_view project_id, std::string_view relative_path) {
    fs::path root = KVA_TRY(project_root(project_id));
    if (relative_path.find('\0') != std::string_view::npos) return fail("bad path");
    fs::path joined = KVA_TRY(join_lexically(root, relative_path));

    fs::path target;
    if (auto entry = entry_at(joined)) {
        int error = 0;
        auto real = real_path(joined, &error);
        // A link that leads nowhere (or round in a loop) may be made to lead
        // anywhere later: it is never a way in.
        if (!real && entry->kind == entry_kind::link && (error == ENOENT || error == ELOOP)) return fail(escapes_text);
        target = KVA_TRY(std::move(real));
    } else {
        if (!joined.has_relative_path()) return fail("bad path");
        fs::path folder = KVA_TRY(real_path(joined.parent_path()));
        target = folder / joined.filename();
    }
    if (!path_is_inside(root, target)) return fail(escapes_text);
    return resolved{std::move(root), std::move(joined), std::move(target)};
}

}  // namespace

bool path_is_inside(const fs::path& root, const fs::path& target) {
    auto t = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++t) {
        if (r->empty()) continue;  // a trailing separator of the root adds no name
        if (t == target.end() || r->native() != t->native()) return false;
    }
    return true;
}

result<fs::path> project_root(std::string_view project_id) {
    if (project_id.find('\0') != std::string_view::npos) return fail("unknown project");
    for (const Project& p : load_projects()) {
        if (p.id != project_id) continue;
        // A hand-edited list could cut the folder's name short at a NUL.
        if (p.path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
        return real_path(p.path);
    }
    return fail("unknown project");
}

result<fs::path> resolve_in_project(std::string_view project_id, std::string_view relative_path) {
    resolved r = KVA_TRY(resolve(project_id, relative_path));
    return std::move(r.target);
}

result<fs::path> locate_in_project(std::string_view project_id, std::string_view relative_path) {
    resolved r = KVA_TRY(resolve(project_id, relative_path));
    auto entry = r.target == r.root ? std::nullopt : entry_at(r.joined);
    if (!entry || entry->kind != entry_kind::link) return std::move(r.target);
    // The link itself: its folder must lie inside as well as its target.
    fs::path folder = KVA_TRY(real_path(r.joined.parent_path()));
    fs::path link = folder / r.joined.filename();
    if (!path_is_inside(r.root, folder) || link == r.root) return fail(escapes_text);
    return link;
}

}  // namespace kva
