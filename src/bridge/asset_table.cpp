/*
 * Serves the embedded web files by path. A hash index, built on first use, maps each exact path to
 * its entry, and each lookup brotli-decodes the stored bytes into a fresh string. The media type
 * is chosen from the path's extension alone.
 */
#include "bridge/asset_table.hpp"

#include <brotli/decode.h>

#include <string>
#include <unordered_map>

namespace kva {

static const std::unordered_map<std::string_view, const asset_entry*>& index_by_path() {
    // Built once, on the first lookup, under the language's thread-safe static initialisation.
    // Keys view the entries' own path strings, and a repeated path keeps its first entry.
    static const auto index = [] {
        std::unordered_map<std::string_view, const asset_entry*> map;
        for (const asset_entry& e : embedded_assets()) map.emplace(e.path, &e);
        return map;
    }();
    return index;
}

static std::optional<std::string> decompress(const asset_entry& e) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const uint8_t* next_in = e.body;
    size_t avail_in = e.size;
    BrotliDecoderResult r;
    // Decodes in 16 KiB pieces, appending the filled part of the buffer each pass, and loops only
    // while the decoder reports more output waiting.
    do {
        uint8_t buffer[16384];
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // A stream that stops needing more input, or is malformed, yields nothing rather than a
    // partial file.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<std::string> asset_table::get(std::string_view path) const {
    const auto& index = index_by_path();
    auto it = index.find(path);
    if (it == index.end()) return std::nullopt;
    // Every hit decodes again; nothing decompressed is kept.
    return decompress(*it->second);
}

std::string_view content_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    // Suffix matching is case-sensitive, so "/A.HTML" falls through to application/octet-stream.
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace kva
