#pragma once
// The web UI's files, embedded in the executable brotli-compressed.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kva {

struct asset_entry {
    const char* path;  // below the web folder, with a leading "/"
    const unsigned char* body;  // brotli-compressed
    std::size_t size;
};

// Generated at build time (pack_assets).
std::span<const asset_entry> embedded_assets();
std::span<const char* const> embedded_script_hashes();

class asset_table {
public:
    // The file's bytes, decompressed anew, for an exact path ("/index.html").
    std::optional<std::string> get(std::string_view path) const;
    // Every entry as stored (compressed).
    std::span<const asset_entry> iter() const { return embedded_assets(); }
    // The scripts' CSP hashes ("'sha256-…'"); pages have none of their own.
    std::span<const char* const> csp_hashes(std::string_view html_path) const;
};

// The media type the page needs for a served path, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace kva
