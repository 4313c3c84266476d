#pragma once
// Which llama-server the native backend starts: the configured one, the copy
// installed in the data folder, or a copy installed now from the newest
// llama.cpp release (verified against its published SHA-256 digest).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

// Serialises looking for and installing the runtime, so a start from the UI
// and one from the gateway never install at the same time.
std::mutex& runtime_install_lock();

// The model server's file name, installed or found in an archive.
inline constexpr const char* llama_server_name = "llama-server";

// "bin" in the data folder (not created here).
std::filesystem::path runtime_bin_dir();

// "bin/llama.cpp/llama-server" when something exists there.
std::optional<std::filesystem::path> installed_llama_server();

// The first regular file named "llama-server" under `folder`: one directly
// in a folder wins over any deeper down. Links to folders are not entered.
std::optional<std::filesystem::path> find_llama_server(const std::filesystem::path& folder);

// The program to start for the native backend: `configured` (the setting,
// as stored) when it exists as a path or answers "--version" with exit 0,
// else the installed copy, else a fresh install, whose progress goes out
// through `events` (none: nobody is told).
result<std::string> ensure_llama_server(const std::string& configured, app_handle* events);

// Downloads, verifies and unpacks the newest matching build into
// "bin/llama.cpp"; answers the path of its llama-server. Called with
// `runtime_install_lock` held. Its progress ends either way: a failure
// sends `emit_llama_failure` with the error.
result<std::filesystem::path> install_llama_cpp(app_handle* events);

// The release listing's address: KVA_RELEASES_URL, else the code host's.
std::string releases_url();

// The patterns of the wanted builds, in order of preference.
std::vector<std::string> runtime_asset_patterns(bool gpu);

struct runtime_asset {
    std::string name;
    std::string url;
    std::optional<std::string> sha256;  // hex digits, from "digest": "sha256:…"
    std::optional<std::uint64_t> size;  // bytes, from "size": the download must be that long
};

// The newest release's first asset that matches a pattern (the patterns
// tried in order within each release), or none.
std::optional<runtime_asset> choose_runtime_asset(const json& listing, const std::vector<std::string>& patterns);

// Sends "llama://progress" {"text", "pct", "done"} through `events` (none:
// dropped).
void emit_llama_progress(app_handle* events, std::string_view text, std::uint64_t pct, bool done);

// The last "llama://progress" of a failed install: {"done": true, "error",
// "pct": 0, "text"}.
void emit_llama_failure(app_handle* events, const std::string& error);

}  // namespace kva
