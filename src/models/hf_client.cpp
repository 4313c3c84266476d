/*
 * Talks to the Hugging Face hub for model search, repository file listings and GGUF downloads.
 * Each request goes through hub_request, which adds the stored or environment token as a bearer
 * header, and then hub_send, which turns HTTP failures into user-facing text chosen by the
 * request's subject. The search and tree answers are read into plain lists. A download runs under
 * a per-target turn shared across threads, streams into a ".part" file checked against the size
 * the tree listing gives, renames it into place and emits progress events for the page.
 */
#include "models/hf_client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/download.hpp"
#include "core/settings.hpp"
#include "models/model_library.hpp"
#include "platform/os_error.hpp"

namespace kva {
namespace {

// Used when HF_ENDPOINT is unset or empty.
constexpr const char* public_hub = "https://huggingface.co";
// A search or a listing holds the window while it runs: 30 s at most, its
// body included however long the hub keeps sending it.
std::atomic<std::chrono::milliseconds::rep> hub_api_timeout_ms{std::chrono::milliseconds(std::chrono::seconds(30)).count()};
// Passed to stream_body_to_file as its buffer size, 1 MiB.
constexpr std::size_t download_buffer_size = 1024 * 1024;

// The RFC 3986 unreserved characters: letters, digits and "-._~".
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

// The byte's high and low nibbles pick the two hex digits, e.g. 0x2F gives "%2F" and 0x20 gives
// "%20".
std::string percent(unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    return {'%', hex[c >> 4], hex[c & 15]};
}

// A tree listing element's size: its "lfs" member's (the stored file's, when
// the listing's own "size" is the pointer's), else its own, else none.
std::optional<std::uint64_t> listed_file_size(const json& element) {
    auto lfs = element.find("lfs");
    if (lfs != element.end())
        if (auto size = json_member_count(*lfs, "size")) return size;
    return json_member_count(element, "size");
}

std::string tree_url(std::string_view repo) {
    return hf_endpoint() + "/api/models/" + encode_path_segments(repo) + "/tree/main?recursive=true";
}

// A token goes into a header line: control characters would let it add
// header lines of its own.
result<std::optional<std::string>> hub_token() {
    // A token from the settings wins over HF_TOKEN.
    auto token = resolve_hf_token(load_settings().hf_token);
    if (token && std::any_of(token->begin(), token->end(), [](char c) {
            auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == 0x7F;
        }))
        return fail("the hub token holds control characters and was not sent");
    return token;
}

result<http_request> hub_request(std::string url) {
    http_request request;
    request.url = std::move(url);
    // With no token the request goes without the header; a token with control characters fails the
    // request before anything is sent.
    if (auto token = KVA_TRY(hub_token())) request.header("Authorization", "Bearer " + *token);
    return request;
}

result<json> hub_json(const std::string& url, hub_subject subject) {
    http_response response = KVA_TRY(hf_get(url, subject));
    auto answer = response.into_json();
    // Any other body failure passes its own text through unchanged.
    if (answer) return std::move(*answer);
    // An outage page or a proxy's answer instead of the hub's.
    if (answer.error().kind == http_body_failure::not_json)
        return fail("the hub's answer is not JSON (try later): " + answer.error().text);
    return fail(std::move(answer.error().text));
}

// Downloads of one target are taken in turn, so two never write one ".part"
// file together.
class download_turns {
public:
    void take(const std::string& key) {
        std::unique_lock lock(mutex_);
        // Blocks while any other thread holds the same key; different keys never wait on each
        // other.
        free_.wait(lock, [&] { return !active_.contains(key); });
        active_.insert(key);
    }
    void give_back(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            active_.erase(key);
        }
        // notify_all, because waiters may wait on different keys, and waking just one could wake a
        // waiter whose key is still held.
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::set<std::string> active_;
};

download_turns& turns() {
    static download_turns instance;
    return instance;
}

struct download_turn {
    std::string key;
    // Taken in the constructor and given back in the destructor, so every return path of
    // download_into, failures included, frees the target for the next waiter.
    explicit download_turn(std::string k) : key(std::move(k)) { turns().take(key); }
    ~download_turn() { turns().give_back(key); }
    download_turn(const download_turn&) = delete;
    download_turn& operator=(const download_turn&) = delete;
};

ordered_json progress(const std::string& id, std::uint64_t pct, std::uint64_t done, std::uint64_t total, bool finished,
                      const std::string* error = nullptr) {
    ordered_json p;  // keys in ascending order
    p["done"] = done;
    // "error" appears only when one is passed and "finished" only when true, so a running update
    // carries neither.
    if (error) p["error"] = *error;
    if (finished) p["finished"] = true;
    p["id"] = id;
    p["pct"] = pct;
    p["total"] = total;
    return p;
}

bool exists_at(const std::filesystem::path& path) {
    std::error_code ec;
    // An error while checking counts as not existing.
    return std::filesystem::exists(path, ec);
}

}  // namespace

ordered_json hf_search_hit_to_json(const HfSearchHit& hit) {
    ordered_json j;
    j["id"] = hit.id;
    j["downloads"] = hit.downloads;
    j["likes"] = hit.likes;
    return j;
}

ordered_json hf_file_to_json(const HfFile& file) {
    ordered_json j;
    j["path"] = file.path;
    j["size"] = file.size;
    j["local"] = file.local;
    j["downloadable"] = file.downloadable;
    return j;
}

std::string hf_endpoint() {
    const char* value = std::getenv("HF_ENDPOINT");
    std::string base = value && *value ? value : public_hub;
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::optional<std::string> resolve_hf_token(std::string_view settings_token) {
    if (!settings_token.empty()) return std::string(settings_token);
    const char* env = std::getenv("HF_TOKEN");
    // The environment token is taken only when non-empty and valid UTF-8; otherwise no token is
    // sent.
    if (env && *env && is_valid_utf8(env)) return std::string(env);
    return std::nullopt;
}

std::string encode_query_char(unsigned char byte) {
    if (is_unreserved(byte)) return std::string(1, static_cast<char>(byte));
    // Form-style encoding: "a b/c" becomes "a+b%2Fc".
    if (byte == ' ') return "+";
    return percent(byte);
}

std::string encode_query(std::string_view text) {
    std::string out;
    for (char c : text) out += encode_query_char(static_cast<unsigned char>(c));
    return out;
}

std::string encode_path_segments(std::string_view path) {
    std::string out;
    for (char c : path) {
        auto b = static_cast<unsigned char>(c);
        // Slashes stay as separators: "org/my model" becomes "org/my%20model".
        out += (c == '/' || is_unreserved(b)) ? std::string(1, c) : percent(b);
    }
    return out;
}

status check_repo_id(std::string_view repo) {
    // Since '/' is not unreserved, the second part cannot hold another slash: "org/model" passes,
    // while "org/a/b", "org/.." and "org/x~y" fail.
    auto slash = repo.find('/');
    if (slash == std::string_view::npos) return fail("bad repository id");
    for (std::string_view part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
        bool plain = !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), [](char c) {
            return c != '~' && is_unreserved(static_cast<unsigned char>(c));
        });
        if (!plain) return fail("bad repository id");
    }
    return {};
}

std::string hub_failure_text(const http_error& error, hub_subject subject) {
    int code = error.status;
    // Server errors are matched first; a 403 means a rate limit for a search but missing access
    // for a repository.
    if (code >= 500 && code <= 599) return "the hub failed to answer (try later): " + error.text;
    if (code == 429 || (code == 403 && subject == hub_subject::search))
        return "the hub refused the request (rate limit: try later): " + error.text;
    if (subject == hub_subject::search && code == 401)
        return "the hub did not accept the token (check it in Settings \u2192 Hugging Face token): " + error.text;
    if (subject == hub_subject::repository && (code == 401 || code == 403 || code == 404))
        return "the repository does not exist or needs a token with access (Settings \u2192 Hugging Face token): " + error.text;
    return error.text;
}

result<http_response> hub_send(const http_request& request, hub_subject subject) {
    auto answer = http_agent().send(request);
    if (!answer) return fail(hub_failure_text(answer.error(), subject));
    return std::move(*answer);
}

result<http_response> hf_get(const std::string& url, hub_subject subject) {
    http_request request = KVA_TRY(hub_request(url));
    // Read on each call, so a later set_hub_api_timeout applies to every request after it.
    request.timeout = std::chrono::milliseconds(hub_api_timeout_ms.load());
    return hub_send(request, subject);
}

// Clamped to at least 1 ms, so zero or a negative limit becomes 1 ms.
void set_hub_api_timeout(std::chrono::milliseconds limit) { hub_api_timeout_ms = std::max<std::int64_t>(1, limit.count()); }

std::vector<HfSearchHit> read_search_hits(const json& answer) {
    std::vector<HfSearchHit> hits;
    if (!answer.is_array()) return hits;
    for (const json& element : answer) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        // Elements that are not objects or lack a non-empty string id are skipped; missing counts
        // become 0.
        if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
        hits.push_back({id->get<std::string>(), json_member_count(element, "downloads").value_or(0),
                        json_member_count(element, "likes").value_or(0)});
    }
    return hits;
}

std::vector<HfFile> read_gguf_files(std::string_view repo, const json& listing) {
    std::vector<HfFile> files;
    if (!listing.is_array()) return files;
    for (const json& element : listing) {
        if (!element.is_object()) continue;
        auto path = element.find("path");
        if (path == element.end() || !path->is_string() || !path->get_ref<const std::string&>().ends_with(".gguf")) continue;
        HfFile file;
        file.path = path->get<std::string>();
        file.size = listed_file_size(element).value_or(0);
        auto local_path = model_path_for_id(std::string(repo) + "/" + file.path);
        // A file counts as downloadable only when model_path_for_id gives a local path for
        // "repo/path", and as local only when that path already exists.
        file.downloadable = local_path.has_value();
        file.local = local_path && exists_at(*local_path);
        files.push_back(std::move(file));
    }
    // A stable sort keeps the listing's order among equal sizes; files with no listed size count
    // as 0 and come first.
    std::stable_sort(files.begin(), files.end(), [](const HfFile& a, const HfFile& b) { return a.size < b.size; });
    return files;
}

result<std::vector<HfSearchHit>> hf_search(std::string_view query) {
    // At most 40 GGUF repositories, the most downloaded first.
    std::string url =
        hf_endpoint() + "/api/models?search=" + encode_query(query) + "&filter=gguf&sort=downloads&direction=-1&limit=40";
    json answer = KVA_TRY(hub_json(url, hub_subject::search));
    return read_search_hits(answer);
}

result<std::vector<HfFile>> hf_files(std::string_view repo) {
    KVA_CHECK(check_repo_id(repo));
    json listing = KVA_TRY(hub_json(tree_url(repo), hub_subject::repository));
    return read_gguf_files(repo, listing);
}

std::filesystem::path with_part_extension(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    // Only the last extension is replaced: "model.gguf" becomes "model.part", while "model" or
    // ".hidden" just get ".part" appended.
    if (dot == std::string::npos || dot == 0) out.replace_filename(name + ".part");
    else out.replace_filename(name.substr(0, dot) + ".part");
    return out;
}

namespace {

// The size the repository's tree listing gives for `file`: the body must
// arrive with exactly that many bytes, since a body without a length ends
// where the connection does and would be taken whole however early it broke.
result<std::uint64_t> listed_size(std::string_view repo, std::string_view file) {
    json listing = KVA_TRY(hub_json(tree_url(repo), hub_subject::repository));
    if (listing.is_array()) {
        for (const json& element : listing) {
            auto path = element.is_object() ? element.find("path") : element.end();
            // The first element whose path matches decides; if it lists no size, the loop stops
            // and the download fails rather than looking further.
            if (path == element.end() || !path->is_string() || path->get_ref<const std::string&>() != file) continue;
            if (auto size = listed_file_size(element)) return *size;
            break;
        }
    }
    return fail("the hub lists no size for " + std::string(file) + " in " + std::string(repo) +
                ", so its download cannot be checked (try later)");
}

result<std::string> download_into(app_handle& handle, const std::string& id, std::string_view repo, std::string_view file,
                                  const std::filesystem::path& target) {
    // The turn comes before the existence check, so a second download of the same target waits for
    // the first and then returns at once once the first has renamed its file.
    download_turn turn(target.string());
    // An existing file returns the id without any progress event.
    if (exists_at(target)) return id;

    const std::uint64_t size = KVA_TRY(listed_size(repo, file));
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));

    http_request request =
        KVA_TRY(hub_request(hf_endpoint() + "/" + encode_path_segments(repo) + "/resolve/main/" + encode_path_segments(file)));
    // A connection that stops sending fails the download instead of hanging it.
    request.fail_when_stalled = true;
    http_response response = KVA_TRY(hub_send(request, hub_subject::repository));
    const std::filesystem::path part = with_part_extension(target);
    // The response's own length, reported only in the final event; the listed size is what the
    // body is checked against.
    std::uint64_t total = content_length_of(response);
    auto on_percent = [&](const download_step& step) {
        handle.emit(event_name::download_progress, progress(id, step.pct, step.done, step.total, false));
    };
    // The body goes to the ".part" file, so the target name appears only once the whole body has
    // arrived.
    std::uint64_t done = KVA_TRY(stream_body_to_file(response, part, download_buffer_size, on_percent, {}, size));
    // Fails without deleting the ".part" file if the rename does.
    std::filesystem::rename(part, target, ec);
    if (ec) return fail(os_error_text(ec));
    handle.emit(event_name::download_progress, progress(id, 100, done, total, true));
    return id;
}

}  // namespace

result<std::string> download_model_body(app_handle& handle, std::string_view repo, std::string_view file) {
    KVA_CHECK(check_repo_id(repo));
    std::string id = std::string(repo) + "/" + std::string(file);
    // A bad repository id or a path error returns here without a progress event; only failures
    // inside download_into emit one.
    std::filesystem::path target = KVA_TRY(model_path_for_id(id));
    auto downloaded = download_into(handle, id, repo, file, target);
    // The page's progress for this file ends here too, with the reason.
    if (!downloaded) handle.emit(event_name::download_progress, progress(id, 0, 0, 0, true, &downloaded.error()));
    return downloaded;
}

}  // namespace kva
