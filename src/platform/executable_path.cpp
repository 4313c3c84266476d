/*
 * Reads the /proc/self/exe link once into a function-local static, so every later call returns
 * that first answer, a failure included.
 */
#include "platform/executable_path.hpp"

#include "platform/os_error.hpp"

namespace kva {

result<std::filesystem::path> executable_path() {
    static const result<std::filesystem::path> path = []() -> result<std::filesystem::path> {
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return fail(os_error_text(ec));
        return target;
    }();
    return path;
}

}  // namespace kva
