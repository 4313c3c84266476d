#pragma once
// The models folder: model ids, the listing of the GGUF files in it and the
// mapping of an id to its file.
//
// A model id is the path of a model file relative to the models folder with
// "/" between its pieces (a hub download lies at "<owner>/<repo>/<file>").
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

struct LocalModel {
    std::string id;
    std::string name;  // the file name without its last extension
    std::uint64_t size = 0;

    bool operator==(const LocalModel&) const = default;
};

// {"id", "name", "size"} in this order.
ordered_json local_model_to_json(const LocalModel& model);

// Every file with the extension "gguf" (exactly, case-sensitive) under the
// models folder, sorted by id (bytewise). Never fails: folders and entries
// that cannot be read are skipped. `folders`: also told every folder walked
// (a change in any of them is what can change the list's ids).
std::vector<LocalModel> list_local_models(std::vector<std::filesystem::path>* folders = nullptr);

// The listing kept between calls for looking models up: walked again only
// when one of the folders of the last walk has changed (a file added,
// removed or renamed changes its folder), so a request does not pay a walk
// of the whole folder. The sizes may be stale (a download that grows a file
// leaves its folder as it was): lookups use the ids only.
class local_models_cache {
public:
    std::shared_ptr<const std::vector<LocalModel>> get();

private:
    struct folder_state {
        std::filesystem::path path;
        std::filesystem::file_time_type changed;
    };
    bool still_current() const;

    std::mutex mutex_;
    std::shared_ptr<const std::vector<LocalModel>> models_;
    std::vector<folder_state> folders_;
    bool unsettled_ = false;
};

// The recursive step of the listing: appends the models under `folder` to
// `out`, with ids relative to `root`. A link to a folder is walked into,
// but never back into a folder that the walk is already inside.
void walk_models_dir(const std::filesystem::path& root, const std::filesystem::path& folder, std::vector<LocalModel>& out,
                     std::vector<std::filesystem::path>* folders = nullptr);

// The absolute path of a model's file, or "bad model id" when a piece of the
// id ("/" and "\" both separate pieces) is empty, ".", "..", holds a ":" or
// a NUL. The disk is not consulted (beyond creating the models folder).
result<std::filesystem::path> model_path_for_id(std::string_view id);

// Removes a model's file (never a folder); the caller stops its server first.
status remove_model_file(std::string_view id);

}  // namespace kva
