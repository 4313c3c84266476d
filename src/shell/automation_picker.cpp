/*
 * Returns the KVA_AUTOMATION_PICK path only when automation is on and the variable is not empty.
 */
#include "shell/automation_picker.hpp"

#include <cstdlib>

namespace kva {

std::optional<std::string> automation_picker_answer(bool automation) {
    if (!automation) return std::nullopt;
    const char* path = std::getenv("KVA_AUTOMATION_PICK");
    if (!path || !*path) return std::nullopt;
    return std::string(path);
}

}  // namespace kva
