/*
 * Resolves a path with realpath, which allocates its result; the unique_ptr frees that result with
 * free, and a failure yields the text for the errno.
 */
#include "platform/real_path.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/os_error.hpp"

namespace kva {

result<std::filesystem::path> real_path(const std::filesystem::path& path, int* error) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        // errno is read first, before os_error_text or anything else can change it.
        int code = errno;
        if (error) *error = code;
        return fail(os_error_text(code));
    }
    return std::filesystem::path(real.get());
}

}  // namespace kva
