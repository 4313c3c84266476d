#include "models/model_library.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/settings.hpp"
#include "platform/os_error.hpp"

namespace kva {
namespace fs = std::filesystem;

ordered_json local_model_to_json(const LocalModel& model) {
    ordered_json out = ordered_json::object();
    out["id"] = model.id;
    out["name"] = model.name;
    out["size"] = model.size;
    return out;
}

namespace {

// The walk, with the folders it is inside: a link that leads back up into
// one of them would make the walk endless, so it is not entered again.
void walk(const fs::path& root, const fs::path& folder, std::vector<LocalModel>& out, std::set<fs::path>& inside,
          std::vector<fs::path>* folders) {
    std::error_code ec;
    fs::path key = fs::canonical(folder, ec);
    if (ec || !inside.insert(key).second) return;
    if (folders) folders->push_back(folder);

    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        if (entry.is_directory(entry_ec)) {  // follows links: a link to a folder is a folder
            walk(root, entry.path(), out, inside, folders);
            continue;
        }
        if (entry_ec) continue;
        const fs::path& path = entry.path();
        if (path.extension() != ".gguf") continue;
        std::uint64_t size = entry.file_size(entry_ec);
        if (entry_ec) continue;
        out.push_back(LocalModel{
            utf8_lossy(path.lexically_relative(root).generic_string()),
            utf8_lossy(path.stem().string()),
            size,
        });
    }
    inside.erase(key);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_bad_piece(std::string_view piece) {
    return piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos ||
           piece.find('\0') != std::string_view::npos;
}

}  // namespace

void walk_models_dir(const fs::path& root, const fs::path& folder, std::vector<LocalModel>& out, std::vector<fs::path>* folders) {
    std::set<fs::path> inside;
    walk(root, folder, out, inside, folders);
}

std::vector<LocalModel> list_local_models(std::vector<fs::path>* folders) {
    fs::path root = models_dir();
    std::vector<LocalModel> out;
    walk_models_dir(root, root, out, folders);
    // std::string compares its bytes as unsigned values: the UTF-8 order.
    std::stable_sort(out.begin(), out.end(), [](const LocalModel& a, const LocalModel& b) { return a.id < b.id; });
    return out;
}

bool local_models_cache::still_current() const {
    if (!models_ || unsettled_) return false;
    for (const folder_state& folder : folders_) {
        std::error_code ec;
        auto changed = fs::last_write_time(folder.path, ec);
        if (ec || changed != folder.changed) return false;
    }
    return true;
}

std::shared_ptr<const std::vector<LocalModel>> local_models_cache::get() {
    std::lock_guard lock(mutex_);
    if (still_current()) return models_;
    std::vector<fs::path> walked;
    // A folder that changed while (or just before) it was walked may hold
    // what the walk missed under the time now recorded: such a listing is
    // used once and walked again next time.
    auto started = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    auto models = list_local_models(&walked);
    folders_.clear();
    unsettled_ = false;
    for (fs::path& path : walked) {
        std::error_code ec;
        auto changed = fs::last_write_time(path, ec);
        if (ec) continue;
        unsettled_ = unsettled_ || changed >= started;
        folders_.push_back({std::move(path), changed});
    }
    models_ = std::make_shared<const std::vector<LocalModel>>(std::move(models));
    return models_;
}

result<fs::path> model_path_for_id(std::string_view id) {
    size_t start = 0;
    for (size_t i = 0; i <= id.size(); ++i) {
        if (i < id.size() && !is_separator(id[i])) continue;
        if (is_bad_piece(id.substr(start, i - start))) return fail("bad model id");
        start = i + 1;
    }
    // On this system only "/" separates folders, so the id is joined as it
    // is: a "\" in it is part of a file name, as it was when it was listed.
    return models_dir() / fs::path(std::string(id));
}

status remove_model_file(std::string_view id) {
    fs::path path = KVA_TRY(model_path_for_id(id));
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) return fail(os_error_text(EISDIR));
    if (!fs::remove(path, ec)) return fail(os_error_text(ec ? ec.value() : ENOENT));
    return {};
}

}  // namespace kva
