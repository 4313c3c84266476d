#pragma once
// Streaming a response body into a file with progress: the model download,
// the runtime archive and the update share this loop.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/http_client.hpp"
#include "base/result.hpp"

namespace kva {

struct download_step {
    std::uint64_t pct;    // whole percentage of the announced length
    std::uint64_t done;   // bytes written so far
    std::uint64_t total;  // the announced length (0 when unknown)
};

// Writes the body into `file` (created or truncated) through one buffer of
// `buffer_size` bytes, so memory stays flat. `on_percent` runs each time the
// whole percentage of a body with a known length changes (never for 0);
// `on_piece` sees every piece as it is written. Every read and write error,
// a body cut short included, fails the download. Answers the bytes written.
//
// With `expected_size` (the size its source lists for the file) the body
// must be exactly that long, whatever its framing says: a body that ends
// before fails with `download_short_text`, one that goes past it fails as
// soon as it does with `download_long_text` (the bytes past it are never
// written). Either way the file keeps what was written.
result<std::uint64_t> stream_body_to_file(http_response& response, const std::filesystem::path& file, std::size_t buffer_size,
                                          const std::function<void(const download_step&)>& on_percent,
                                          const std::function<void(std::string_view)>& on_piece = {},
                                          std::optional<std::uint64_t> expected_size = std::nullopt);

// "the download ended early: N of M bytes".
std::string download_short_text(std::uint64_t received, std::uint64_t expected);
// "the download went past its listed size of M bytes".
std::string download_long_text(std::uint64_t expected);

}  // namespace kva
