#pragma once
// The web UI's files, embedded in the executable brotli-compressed.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kva {

struct asset_entry {
    const char* path;           // below the web folder, with a leading "/"
    const unsigned char* body;  // brotli-compressed
    std::size_t size;
};

// Generated at build time (pack_assets): the files, and the CSP hash of each
// script ("'sha256-…'", the digest of the script's bytes in base64).
std::span<const asset_entry> embedded_assets();
std::span<const char* const> embedded_script_hashes();

class asset_table {
public:
    // The file's bytes, decompressed anew, for an exact path ("/index.html").
    std::optional<std::string> get(std::string_view path) const;
    // Every entry as stored (compressed).
    std::span<const asset_entry> iter() const { return embedded_assets(); }
};

// The media type the page needs for a served path, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace kva
