#include "core/stored_file.hpp"

#include <mutex>
#include <utility>

#include "core/json.hpp"

namespace kva {
namespace fs = std::filesystem;

namespace {

// Copies of one file a data folder may gather before the program stops
// making more: each is an incident the user was told of, and a folder with
// this many has a fault that more copies will not show better.
constexpr int max_bad_copies = 1000;

struct notice_list {
    std::mutex mutex;
    std::vector<std::string> pending;
};

notice_list& notices() {
    static auto* list = new notice_list;  // never destroyed: commands may run to the process's end
    return *list;
}

fs::path bad_copy_name(const fs::path& path, int number) {
    fs::path copy = path;
    copy += number == 0 ? std::string(".bad") : ".bad." + std::to_string(number);
    return copy;
}

}  // namespace

result<file_lock> lock_stored_file(const fs::path& path) { return file_lock::hold(lock_file_beside(path)); }

std::optional<fs::path> keep_unparsable_aside(const fs::path& path, const stored_reader_check& readable,
                                              std::string_view consequence) {
    if (!entry_at(path)) return std::nullopt;
    auto bytes = read_whole_file(path);
    if (bytes && readable(*bytes)) return std::nullopt;
    for (int number = 0; number < max_bad_copies; ++number) {
        fs::path copy = bad_copy_name(path, number);
        if (entry_at(copy)) continue;
        if (!rename_without_replacing(path, copy)) continue;  // taken meanwhile: the next name
        std::string text = utf8_lossy(path.string()) + " could not be read: it was moved to " + utf8_lossy(copy.string()) + "; " +
                           std::string(consequence) + ".";
        notice_list& list = notices();
        std::lock_guard lock(list.mutex);
        list.pending.push_back(std::move(text));
        return copy;
    }
    return std::nullopt;
}

std::optional<fs::path> set_aside_if_unreadable(const fs::path& path, const stored_reader_check& readable,
                                                std::string_view consequence) {
    if (!entry_at(path)) return std::nullopt;  // nothing to judge: no lock file made for it
    auto lock = lock_stored_file(path);
    if (!lock) return std::nullopt;
    return keep_unparsable_aside(path, readable, consequence);
}

status replace_stored_file(const fs::path& path, std::string_view text, unsigned mode, const stored_reader_check& readable,
                           std::string_view consequence) {
    (void)keep_unparsable_aside(path, readable, consequence);
    return replace_file_atomically(path, text, mode);
}

std::vector<std::string> take_stored_file_notices() {
    notice_list& list = notices();
    std::lock_guard lock(list.mutex);
    return std::exchange(list.pending, {});
}

}  // namespace kva
