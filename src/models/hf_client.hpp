#pragma once
// The Hugging Face hub client: searching GGUF repositories, listing one
// repository's GGUF files and downloading a file into the models folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

struct HfSearchHit {
    std::string id;
    std::uint64_t downloads = 0;
    std::uint64_t likes = 0;
};

struct HfFile {
    std::string path;
    std::uint64_t size = 0;
    bool local = false;
    // Whether its name makes a model id the library accepts: a name it
    // refuses ("..", an absolute path, a drive) is listed, not offered.
    bool downloadable = true;
};

ordered_json hf_search_hit_to_json(const HfSearchHit& hit);  // {"id","downloads","likes"}
ordered_json hf_file_to_json(const HfFile& file);            // {"path","size","local","downloadable"}

// The hub's base address: HF_ENDPOINT without trailing "/", else the public hub.
std::string hf_endpoint();

// The settings' token when not empty (as stored), else a non-empty HF_TOKEN.
std::optional<std::string> resolve_hf_token(std::string_view settings_token);

// One byte of a search query: letters, digits and "-._~" as they are, a
// space as "+", anything else as "%XX" (upper-case hex).
std::string encode_query_char(unsigned char byte);
std::string encode_query(std::string_view text);

// A path for a URL, each "/"-separated segment percent-encoded on its own.
std::string encode_path_segments(std::string_view path);

// A repository id must be owner/name, both made of [A-Za-z0-9._-] and
// neither "." nor "..": nothing else ever reaches a hub URL ("bad repository id").
status check_repo_id(std::string_view repo);

// What a hub request was about: a refusal means something else for each.
enum class hub_subject { search, repository };

// A failed hub request's text: what happened and what to do, in front of
// the client's own text (a token refused, a gated or missing repository, a
// rate limit, the hub failing). The one home of that advice.
std::string hub_failure_text(const http_error& error, hub_subject subject);

// Sends a hub request; a failure answers `hub_failure_text`.
result<http_response> hub_send(const http_request& request, hub_subject subject);

// GET of a hub URL (30 s, the body's reading included) with the token when
// there is one.
result<http_response> hf_get(const std::string& url, hub_subject subject);
// Sets that time-out (tests shorten it).
void set_hub_api_timeout(std::chrono::milliseconds limit);

// The search hits / GGUF files of a decoded hub answer (anything but an
// array counts as empty).
std::vector<HfSearchHit> read_search_hits(const json& answer);
std::vector<HfFile> read_gguf_files(std::string_view repo, const json& listing);

result<std::vector<HfSearchHit>> hf_search(std::string_view query);
result<std::vector<HfFile>> hf_files(std::string_view repo);

// x.gguf -> x.part; a name without an extension gets ".part".
std::filesystem::path with_part_extension(const std::filesystem::path& path);

// Downloads `file` of `repo` into the models folder, emitting
// "download://progress" through `handle`; answers the model id. The file
// must arrive with the size the repository's tree listing gives it (asked
// first): a body shorter or longer fails and stays in its ".part" file. A
// file that is already there answers at once; a second download of a file
// that is being downloaded waits for the first.
result<std::string> download_model_body(app_handle& handle, std::string_view repo, std::string_view file);

}  // namespace kva
