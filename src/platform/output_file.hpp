#pragma once
// A file written from its start (created or truncated) with every write
// checked: downloads that must never be taken for complete after a failed
// write or close.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace kva {

class output_file {
public:
    // Creates `path` (with `mode`) or truncates it; the system's error text
    // when it cannot be opened for writing.
    static result<output_file> create(const std::filesystem::path& path, mode_t mode = 0644);

    // Writes all of `bytes`, retrying short writes.
    status write_all(std::string_view bytes);

    // Closes the file; a failure here (a delayed write error) is reported.
    status close();

private:
    explicit output_file(unique_fd fd) : fd_(std::move(fd)) {}
    unique_fd fd_;
};

}  // namespace kva
