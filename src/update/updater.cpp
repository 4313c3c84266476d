/*
 * Looks for, downloads and installs a newer build of the running program. find_update reads a JSON
 * manifest and compares its version with app_version. install_update_body streams the chosen file
 * beside the executable and requires it to be an ELF executable signed for the given Ed25519 key,
 * with the signature fetched from the same URL plus ".sig". It then swaps the file in with two
 * renames and leaves the replaced file as kva_old.exe for remove_leftover_update to delete. A
 * process-wide flag lets only one install run at a time.
 */
#include "update/updater.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "core/download.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "platform/executable_path.hpp"
#include "platform/mapped_file.hpp"
#include "platform/os_error.hpp"
#include "update/signature.hpp"

namespace kva {
namespace {

namespace fs = std::filesystem;

constexpr const char* update_host = "https://updates.kalvoren.app";
constexpr std::chrono::seconds manifest_timeout{10};
constexpr std::chrono::seconds signature_timeout{30};
constexpr std::size_t chunk_size = 64 * 1024;
// A base64 signature is at most 88 characters plus white space, so a larger body is refused
// instead of being read in full.
constexpr std::size_t signature_body_limit = 4096;

// The file must be an ELF executable (a program or a position-independent one).
bool is_elf_executable(std::string_view bytes) {
    // Byte 5 is EI_DATA (2 for big-endian) and decides the byte order of e_type at offsets 16 and
    // 17. A little-endian position-independent file has 03 00 there, which gives type 3.
    if (bytes.size() < 18 || !bytes.starts_with("\x7F"
                                                "ELF"))
        return false;
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    unsigned type = byte(5) == 2 ? (byte(16) << 8 | byte(17)) : (byte(17) << 8 | byte(16));
    return type == 2 || type == 3;  // ET_EXEC, ET_DYN
}

result<std::string> fetch_signature(const std::string& url) {
    http_request request;
    request.url = url;
    request.timeout = signature_timeout;
    http_response response = KVA_TRY(http_send_text(request));
    std::string body;
    char buffer[1024];
    for (;;) {
        std::size_t n = KVA_TRY(response.read(buffer, sizeof buffer));
        if (n == 0) break;
        body.append(buffer, n);
        // This is checked after each read of up to 1024 bytes, so at most 1024 bytes past the
        // limit are held before the fetch fails.
        if (body.size() > signature_body_limit) return fail("the signature file is too large");
    }
    return decode_signature(body);
}

status verify_update(const fs::path& file, const std::string& url, std::string_view public_key_pem) {
    mapped_file content = KVA_TRY(mapped_file::open(file));
    // The local ELF check runs before any network request for the signature.
    if (!is_elf_executable(content.bytes())) return fail("it is not an ELF executable");
    if (public_key_pem.empty()) return fail("no update key is configured in this build");
    std::string signature = KVA_TRY(fetch_signature(url + ".sig"));
    // The whole mapped file is the signed message.
    return verify_ed25519(public_key_pem, content.bytes(), signature);
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// One install at a time: a second would write the same files.
std::atomic<bool> install_running{false};

struct install_claim {
    // exchange answers the previous value, so only the caller that found the flag clear holds the
    // claim. A refused caller's destructor leaves the running install's flag set.
    bool held = !install_running.exchange(true);
    ~install_claim() {
        if (held) install_running = false;
    }
};

// The download beside the executable goes with a failed install, however it
// failed: a stalled, cut or refused update leaves nothing behind.
struct download_cleanup {
    // This refers to the caller's path, so the UpdatePaths must outlive this object. Every early
    // return, including those from KVA_TRY, runs the destructor.
    const fs::path& tmp;
    bool keep = false;
    ~download_cleanup() {
        if (!keep) remove_quietly(tmp);
    }
};

result<std::uint64_t> download_to(app_handle& handle, http_response& response, const fs::path& tmp) {
    return stream_body_to_file(response, tmp, chunk_size, [&](const download_step& step) {
        // Each step the download reports becomes one update_progress event carrying its
        // percentage.
        handle.emit(event_name::update_progress, ordered_json(step.pct));
    });
}

}  // namespace

version_triple parse_version(std::string_view text) {
    text = trim_unicode_space(text);
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t index = 0, start = 0;
    // Splits on '.' or '-' and reads at most three parts, with the end of the text also closing a
    // part. "1.4.2-beta" gives 1, 4, 2 and the loop stops before "beta"; "2.0" gives 2, 0, 0,
    // since missing parts stay 0.
    for (std::size_t i = 0; i <= text.size() && index < 3; ++i) {
        if (i == text.size() || text[i] == '.' || text[i] == '-') {
            parts[index++] = parse_decimal_u64(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return {parts[0], parts[1], parts[2]};
}

result<UpdatePaths> update_paths_for(const fs::path& exe) {
    // A path with no directory above it, such as the root, leaves nowhere to put the download and
    // the old file.
    if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("exe dir");
    fs::path dir = exe.parent_path();
    // Both side files live in the executable's own directory, so the renames in
    // install_update_body move files within one directory.
    return UpdatePaths{exe, dir / "kva_update.tmp", dir / "kva_old.exe"};
}

result<UpdatePaths> update_paths() {
    auto exe = executable_path();
    if (!exe) return fail("current_exe: " + exe.error());
    return update_paths_for(*exe);
}

std::string manifest_url() {
    const char* value = std::getenv("KVA_MANIFEST_URL");
    // The override is used only when it is set and valid UTF-8; otherwise the fixed update host is
    // asked.
    if (value && is_valid_utf8(value)) return value;
    return std::string(update_host) + "/agent/manifest.json";
}

std::string default_update_url() { return std::string(update_host) + "/agent/KalvorenAgent.exe"; }

ordered_json update_available_to_json(const UpdateAvailable& update) {
    ordered_json j;
    j["url"] = update.url;
    j["version"] = update.version;
    return j;
}

std::optional<UpdateAvailable> find_update(std::string_view public_key_pem) {
    // Without a key no download could be verified, so no update is offered and no request is sent.
    if (public_key_pem.empty()) return std::nullopt;
    http_request request;
    request.url = manifest_url();
    request.timeout = manifest_timeout;
    auto response = http_agent().send(request);
    if (!response) return std::nullopt;
    auto text = response->into_string();
    if (!text) return std::nullopt;
    auto manifest = parse_json_body(*text);
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto version = manifest->find("version");
    if (version == manifest->end() || !version->is_string()) return std::nullopt;
    const std::string& announced = version->get_ref<const std::string&>();
    // Only a strictly newer version is announced; an equal or older one is ignored.
    if (parse_version(announced) <= parse_version(app_version)) return std::nullopt;
    auto url = manifest->find("url");
    // A manifest without a string url falls back to the default download address.
    return UpdateAvailable{announced,
                           url != manifest->end() && url->is_string() ? url->get<std::string>() : default_update_url()};
}

void check_for_update(app_handle& handle) {
    try {
        // No event is sent when the check fails or finds nothing newer.
        if (auto update = find_update()) handle.emit(event_name::update_available, update_available_to_json(*update));
    } catch (...) {
        // The check's thread ends quietly whatever happens.
    }
}

status remove_leftover_update() {
    UpdatePaths paths = KVA_TRY(update_paths());
    // Only the file kept by the last install is removed, and success is answered whether or not it
    // existed.
    remove_quietly(paths.old);
    return {};
}

result<ordered_json> install_update_body(app_handle& handle, std::string_view url, const UpdatePaths& paths,
                                         std::string_view public_key_pem) {
    install_claim claim;
    if (!claim.held) return fail("an update is already being installed");
    download_cleanup cleanup{paths.tmp};

    http_request request;
    request.url = std::string(url);
    // A stalled transfer fails the request, and download_cleanup then removes the partial file.
    request.fail_when_stalled = true;
    http_response response = KVA_TRY(http_send_text(request));
    std::uint64_t received = KVA_TRY(download_to(handle, response, paths.tmp));
    // An empty body is refused before verification, and the cleanup deletes the empty file.
    if (received == 0) return fail("empty download");

    if (auto verified = verify_update(paths.tmp, request.url, public_key_pem); !verified)
        return fail("the downloaded update could not be verified: " + verified.error());

    // The new file runs as the old one did: same permission bits.
    std::error_code ec;
    fs::perms mode = fs::status(paths.exe, ec).permissions();
    if (ec) return fail(os_error_text(ec));
    // The download takes the current executable's mode, execute bits included, replacing whatever
    // mode it was created with.
    fs::permissions(paths.tmp, mode, fs::perm_options::replace, ec);
    if (ec) return fail(os_error_text(ec));

    // The previous install's old file is dropped before the current executable takes its name.
    remove_quietly(paths.old);
    // The running program's file is moved aside rather than overwritten, so if the next rename
    // fails it can be moved back.
    fs::rename(paths.exe, paths.old, ec);
    if (ec) return fail(os_error_text(ec));
    fs::rename(paths.tmp, paths.exe, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(paths.old, paths.exe, ignored);  // put the running program's file back
        return fail(os_error_text(ec));
    }
    cleanup.keep = true;  // it is the executable now
    // Answers JSON null on success, and the old executable stays behind as paths.old.
    return nullptr;
}

}  // namespace kva
