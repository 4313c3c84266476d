#include "core/stored_file.hpp"

#include <system_error>

namespace kva {
namespace fs = std::filesystem;

void keep_unparsable_aside(const fs::path& path) {
    fs::path aside = path;
    aside += ".bad";
    std::error_code ignored;
    fs::rename(path, aside, ignored);
}

status replace_stored_file(const fs::path& path, std::string_view text, unsigned mode,
                           const std::function<bool(std::string_view)>& readable) {
    if (entry_at(path)) {
        auto bytes = read_whole_file(path);
        if (!bytes || !readable(*bytes)) keep_unparsable_aside(path);
    }
    return replace_file_atomically(path, text, mode);
}

}  // namespace kva
