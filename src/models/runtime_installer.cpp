/*
 * Finds the llama-server to start, or installs one from the llama.cpp releases.
 * ensure_llama_server tries the configured program and then the installed copy; only when neither
 * works does it take runtime_install_lock, look again and call install_llama_cpp. That wrapper
 * runs install_steps, turns a thrown std::exception into an error and sends the failure event for
 * any error. install_steps fetches the listing, picks an asset, streams it into a .part file while
 * hashing, checks the digest, unpacks into a staging folder and moves the folder holding
 * llama-server to bin/llama.cpp; an install_leftovers object removes its partial work unless the
 * install reached its end.
 */
#include "models/runtime_installer.hpp"

#include <cstdlib>
#include <system_error>

#include "core/download.hpp"
#include "core/events.hpp"
#include "core/http_client.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "models/archive_unpack.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace kva {
namespace fs = std::filesystem;

namespace {

// Asks for the ten most recent releases only; releases_url replaces this address when
// KVA_RELEASES_URL is set.
constexpr const char* default_releases_url = "https://api.github.com/repos/ggml-org/llama.cpp/releases?per_page=10";
constexpr std::size_t download_buffer_size = 1024 * 1024;

// The archive's own download address: https, or plain http on the loopback
// interface (a local mirror; the digest check applies either way).
bool is_acceptable_download_url(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/") ||
           url.starts_with("http://localhost:") || url.starts_with("http://localhost/");
}

// Only these two suffixes count, so a .tar.xz asset is never chosen even when its name matches a
// pattern.
bool is_archive_name(std::string_view name) { return name.ends_with(".zip") || name.ends_with(".tar.gz"); }

// Expects a name that passed is_archive_name: anything not ending in .zip is given .tar.gz.
std::string archive_extension(std::string_view name) { return name.ends_with(".zip") ? ".zip" : ".tar.gz"; }

// "sha256:" and 64 hex digits, as lower-case hex; none for anything else.
std::optional<std::string> sha256_of_digest(const json& asset) {
    auto it = asset.find("digest");
    if (it == asset.end() || !it->is_string()) return std::nullopt;
    std::string_view digest = it->get_ref<const std::string&>();
    if (!digest.starts_with("sha256:")) return std::nullopt;
    // Skips the seven characters of "sha256:"; with the length check, "sha256:" followed by 63
    // digits gives none.
    std::string hex(digest.substr(7));
    if (hex.size() != 64) return std::nullopt;
    for (char& c : hex) {
        // Folds A-F to a-f before the digit test, so an upper-case digest comes back lower-case,
        // while a 'g' anywhere gives none.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return hex;
}

bool exists_as_path(const std::string& text) {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as absent, and the
    // caller then tries running the text.
    return fs::exists(fs::path(text), ec);
}

// Streams the archive into `file` through one buffer, hashing as it goes,
// with a progress event for each new whole percentage; answers the SHA-256.
// A body of another length than the listing gives fails as it passes it or
// ends, so a host that sends without end cannot fill the disk.
result<std::string> download_archive(const std::string& url, std::optional<std::uint64_t> size, const fs::path& file,
                                     app_handle* events) {
    http_request request;
    request.url = url;
    request.fail_when_stalled = true;
    // An error here or while streaming returns at once, leaving the partial file for
    // install_leftovers to remove.
    http_response response = KVA_TRY(http_send_text(request));
    sha256_hasher hasher;
    KVA_TRY(stream_body_to_file(
        response, file, download_buffer_size,
        [events](const download_step& step) { emit_llama_progress(events, "Installing the llama.cpp runtime", step.pct, false); },
        [&](std::string_view piece) { hasher.update(piece); }, size));
    return hasher.hex_digest();
}

// The release listing, with what went wrong in front of the client's text.
result<json> fetch_release_listing() {
    http_request request;
    request.url = releases_url();
    request.timeout = std::chrono::seconds(30);
    auto answer = http_agent().send(request);
    if (!answer) {
        const http_error& error = answer.error();
        // GitHub's API answers 403 or 429 when a client has used up its rate limit, hence the hint
        // to try later.
        if (error.status == 403 || error.status == 429)
            return fail("the llama.cpp release listing host refused (rate limit: try later): " + error.text);
        return fail("the llama.cpp release listing could not be fetched: " + error.text);
    }
    auto listing = answer->into_json();
    if (listing) return std::move(*listing);
    if (listing.error().kind == http_body_failure::not_json)
        return fail("the llama.cpp release listing is not valid JSON: " + listing.error().text);
    return fail("the llama.cpp release listing could not be fetched: " + listing.error().text);
}

// Declared here because install_llama_cpp, outside this unnamed namespace, calls it before its
// definition in the second unnamed namespace.
result<fs::path> install_steps(app_handle* events);

// What an install makes in "bin" on its way (the archive as it downloads and
// once whole, the staging folder, and "bin" itself when it was made for
// this install) goes when the install fails, however it failed.
struct install_leftovers {
    std::vector<fs::path> files;
    std::optional<fs::path> made_folder;
    // Set only once the runtime is in place, so an early return, or an exception unwinding through
    // install_steps, runs the cleanup.
    bool keep = false;

    ~install_leftovers() {
        if (keep) return;
        std::error_code ignored;
        // Files go first, so that a "bin" holding nothing else is empty by the time its removal is
        // tried.
        for (const fs::path& path : files) fs::remove_all(path, ignored);
        if (made_folder) fs::remove(*made_folder, ignored);  // only when empty: it may hold an earlier runtime
    }
};

}  // namespace

std::mutex& runtime_install_lock() {
    static std::mutex lock;
    return lock;
}

fs::path runtime_bin_dir() { return data_dir() / "bin"; }

std::optional<fs::path> installed_llama_server() {
    fs::path program = runtime_bin_dir() / "llama.cpp" / llama_server_name;
    std::error_code ec;
    // Any kind of entry at that path counts; whether it can be run is not checked.
    if (fs::exists(program, ec)) return program;
    return std::nullopt;
}

std::optional<fs::path> find_llama_server(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> folders;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        // symlink_status looks at a link itself, so a link is neither a directory nor a regular
        // file here and is skipped.
        fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_directory(status)) {
            folders.push_back(it->path());
        } else if (fs::is_regular_file(status) && it->path().filename() == llama_server_name) {
            return it->path();
        }
    }
    // Subfolders are searched only after every entry of this level, each to its full depth in
    // listing order: for staging/build/bin/llama-server the search goes staging, staging/build,
    // staging/build/bin.
    for (const fs::path& sub : folders)
        if (auto hit = find_llama_server(sub)) return hit;
    return std::nullopt;
}

std::string releases_url() {
    const char* value = std::getenv("KVA_RELEASES_URL");
    // A variable that is set but empty gives an empty address, not the default.
    return value ? std::string(value) : std::string(default_releases_url);
}

std::vector<std::string> runtime_asset_patterns(bool gpu) {
    // With a GPU the Vulkan build is preferred; the plain x64 build is the fallback within the
    // same release.
    if (gpu) return {"-bin-ubuntu-vulkan-x64.", "-bin-ubuntu-x64."};
    return {"-bin-ubuntu-x64."};
}

std::optional<runtime_asset> choose_runtime_asset(const json& listing, const std::vector<std::string>& patterns) {
    if (!listing.is_array()) return std::nullopt;
    for (const json& release : listing) {
        if (!release.is_object()) continue;
        auto assets = release.find("assets");
        if (assets == release.end() || !assets->is_array()) continue;
        for (const std::string& pattern : patterns) {
            for (const json& asset : *assets) {
                if (!asset.is_object()) continue;
                auto name_it = asset.find("name");
                std::string name = name_it != asset.end() && name_it->is_string() ? name_it->get<std::string>() : "";
                // A missing or non-string name becomes empty and fails the "llama-" test.
                if (!name.starts_with("llama-") || name.find(pattern) == std::string::npos || !is_archive_name(name)) continue;
                // The first match decides this pattern, usable or not.
                auto url = asset.find("browser_download_url");
                if (url != asset.end() && url->is_string() && is_acceptable_download_url(url->get_ref<const std::string&>()))
                    return runtime_asset{name, url->get<std::string>(), sha256_of_digest(asset),
                                         json_member_count(asset, "size")};
                // A first match with an unacceptable address moves on to the next pattern, not to
                // a later asset of this one; when no pattern gives an asset, the next release in
                // the listing is tried.
                break;
            }
        }
    }
    return std::nullopt;
}

void emit_llama_progress(app_handle* events, std::string_view text, std::uint64_t pct, bool done) {
    if (!events) return;
    // A payload built as a dynamic object: members in ascending key order.
    ordered_json payload = ordered_json::object();
    payload["done"] = done;
    payload["pct"] = pct;
    payload["text"] = std::string(text);
    events->emit(event_name::llama_progress, payload);
}

result<std::string> ensure_llama_server(const std::string& configured, app_handle* events) {
    auto installed = installed_llama_server();
    const std::string candidates[] = {configured, installed ? installed->string() : std::string()};
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        // A path that exists is taken without running it; anything else is taken only when running
        // it with --version exits 0.
        if (exists_as_path(candidate) || run_quietly({candidate, "--version"}) == 0) return candidate;
    }
    // Held for the rest of the call, the whole download included, so a second caller waits here
    // and then takes the copy the first one installed.
    std::lock_guard lock(runtime_install_lock());
    // Another start may have installed it while this one waited.
    if (auto fresh = installed_llama_server()) return fresh->string();
    fs::path program = KVA_TRY(install_llama_cpp(events));
    return program.string();
}

void emit_llama_failure(app_handle* events, const std::string& error) {
    if (!events) return;
    ordered_json payload = ordered_json::object();
    payload["done"] = true;
    payload["error"] = error;
    payload["pct"] = 0;
    payload["text"] = "llama.cpp runtime install failed";
    events->emit(event_name::llama_progress, payload);
}

result<fs::path> install_llama_cpp(app_handle* events) {
    result<fs::path> installed = fail("the llama.cpp runtime install ended unexpectedly");
    try {
        installed = install_steps(events);
    } catch (const std::exception& e) {
        // By the time this runs, unwinding has already let install_leftovers remove the partial
        // work.
        installed = fail(e.what());
    }
    if (!installed) emit_llama_failure(events, installed.error());
    return installed;
}

namespace {

result<fs::path> install_steps(app_handle* events) {
    emit_llama_progress(events, "Fetching the latest llama.cpp release", 0, false);
    json listing = KVA_TRY(fetch_release_listing());

    Settings settings = load_settings();
    // The GPU setting is read only at install time; an installed copy is used later whatever the
    // setting says.
    auto asset = choose_runtime_asset(listing, runtime_asset_patterns(settings.gpu));
    if (!asset) return fail("no llama.cpp build published for this platform");
    // Downloaded code is run only when it is exactly what the release published.
    if (!asset->sha256) return fail("the llama.cpp release publishes no SHA-256 digest for " + asset->name);

    fs::path bin = runtime_bin_dir();
    std::error_code ec;
    install_leftovers leftovers;
    // Recorded before creating it, so only a "bin" this install made may be removed on failure.
    if (!fs::exists(bin, ec)) leftovers.made_folder = bin;
    fs::create_directories(bin, ec);
    if (ec) return fail(os_error_text(ec));
    // An asset ending in .zip gives bin/llama.zip, written first as bin/llama.zip.part.
    fs::path archive = bin / ("llama" + archive_extension(asset->name));
    fs::path partial = archive;
    partial += ".part";
    fs::path staging = bin / "staging";
    // Registered before the download, so every return from here on removes the partial file, the
    // archive and the staging folder.
    leftovers.files = {partial, archive, staging};

    std::string digest = KVA_TRY(download_archive(asset->url, asset->size, partial, events));
    if (digest != *asset->sha256) {
        return fail("the downloaded llama.cpp archive does not match its published SHA-256 digest (expected " + *asset->sha256 +
                    ", got " + digest + ")");
    }
    // Renamed only after the digest matched, so the archive name is used only for a verified file.
    fs::rename(partial, archive, ec);
    if (ec) return fail(os_error_text(ec));
    emit_llama_progress(events, "Unpacking the llama.cpp runtime", 100, false);

    // Clears a staging folder left by an earlier interrupted install before unpacking into it.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return fail(os_error_text(ec));
    if (auto unpacked = unpack_archive(archive, staging); !unpacked)
        return fail("could not unpack the llama.cpp archive: " + unpacked.error());
    fs::remove(archive, ec);

    auto found = find_llama_server(staging);
    if (!found) return fail("llama-server missing from the downloaded archive");

    fs::path target = bin / "llama.cpp";
    fs::remove_all(target, ec);
    // The whole folder holding llama-server becomes bin/llama.cpp, so files beside it come along;
    // from staging/build/bin/llama-server, staging/build/bin is renamed and the rest of staging is
    // removed next. The earlier runtime goes first, so none is in place if this rename fails.
    fs::rename(found->parent_path(), target, ec);
    if (ec) return fail(os_error_text(ec));
    fs::remove_all(staging, ec);

    // No step after this fails the install, so the destructor now keeps everything.
    leftovers.keep = true;

    fs::path program = target / llama_server_name;
    // The digest vouches for the file; make sure it can be run.
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add, ec);
    emit_llama_progress(events, "llama.cpp ready", 100, true);
    return program;
}

}  // namespace

}  // namespace kva
