#pragma once
// How a file mode from the system reads as an entry kind (for platform's own
// files; the rest of the program sees entry_kind only).
#include <sys/stat.h>

#include "platform/files.hpp"

namespace kva {

inline entry_kind entry_kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return entry_kind::file;
    if (S_ISDIR(mode)) return entry_kind::directory;
    if (S_ISLNK(mode)) return entry_kind::link;
    return entry_kind::other;
}

}  // namespace kva
