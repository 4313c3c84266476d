#pragma once
// The self-updater: the start-up check of the update manifest, the download,
// verification and swap of a new executable, and the start-up clean-up.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "base/result.hpp"
#include "core/version.hpp"

namespace kva {

struct version_triple {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const version_triple&) const = default;
};

// Never fails: the first three pieces between "." and "-", each a decimal
// number (optional "+") or 0.
version_triple parse_version(std::string_view text);

// The files beside the running executable that an update uses.
struct UpdatePaths {
    std::filesystem::path exe;  // the running executable
    std::filesystem::path tmp;  // "kva_update.tmp", the download
    std::filesystem::path old;  // "kva_old.exe", the previous executable after a swap
};

// From the executable path read at start-up; "current_exe: ..." or "exe dir".
result<UpdatePaths> update_paths();
result<UpdatePaths> update_paths_for(const std::filesystem::path& exe);

// KVA_MANIFEST_URL exactly as set (empty too), else the built-in address.
std::string manifest_url();
std::string default_update_url();

struct UpdateAvailable {
    std::string version;  // as the manifest writes it
    std::string url;
};

// {"url", "version"}: the payload of "update://available".
ordered_json update_available_to_json(const UpdateAvailable& update);

// The public key (PEM) that this build trusts for updates. Defined alone in
// update_key.cpp, so a second program can be linked with another key.
std::string_view update_public_key();

// Fetches the manifest (10 s) and answers the newer version it names, if
// any. Every failure answers nothing. Without `public_key_pem` nothing could
// be installed, so nothing is asked or announced.
std::optional<UpdateAvailable> find_update(std::string_view public_key_pem = update_public_key());

// The start-up check, run once on a thread of its own: emits
// "update://available" through `handle` when there is a newer version.
void check_for_update(app_handle& handle);

// The start-up clean-up: deletes a "kva_old.exe" left by an earlier update
// (a failed delete is ignored). Also fixes the executable's path for the
// whole run, so call it first thing. Fails only when that path cannot be had.
status remove_leftover_update();

// Downloads `url` to `paths.tmp` with "update://progress" through `handle`,
// verifies it (an ELF executable signed, in `url` + ".sig", by
// `public_key_pem`) and swaps it in for `paths.exe`, keeping the previous
// file as `paths.old`. Answers null. A failure leaves no `paths.tmp` behind.
// One install at a time: a second call while one runs is refused.
result<ordered_json> install_update_body(app_handle& handle, std::string_view url, const UpdatePaths& paths,
                                         std::string_view public_key_pem = update_public_key());

}  // namespace kva
