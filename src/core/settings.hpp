#pragma once
// The data folder and the user's settings ("settings.json").
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "base/result.hpp"

namespace kva {

struct Settings {
    std::string backend;
    bool gpu;
    std::int32_t gpu_layers;
    std::uint32_t ctx_size;
    std::uint16_t gateway_port;
    std::string hf_token;
    std::string image;
    std::string llama_server;
    std::string system_prompt;

    bool operator==(const Settings&) const = default;
};

inline constexpr const char* default_container_image = "ghcr.io/ggml-org/llama.cpp:server";

// ".kalvoren-agent" under USERPROFILE, else HOME, else the current folder;
// created (mode 0700) whenever it is looked up, failures ignored.
std::filesystem::path data_dir();
std::filesystem::path models_dir();
std::filesystem::path settings_path();

Settings default_settings();

// Never fails: a missing, unreadable or invalid file gives the defaults.
Settings load_settings();

// Reads a settings record in its object or array form; absent members take
// their defaults, unknown keys are skipped. The error is the reader's
// description of the first mismatch.
result<Settings> settings_from_json(const json& value);

// The record in field order, as the UI receives it.
ordered_json settings_to_json(const Settings& s);

// The exact stored text: two-space indentation, no final line break.
std::string settings_file_text(const Settings& s);

// Replaces "settings.json" (created 0600: it can hold the hub token),
// holding its lock; a file there that cannot be read is kept aside first.
status save_settings(const Settings& s);

// A start-up check: a "settings.json" that cannot be read is moved to its
// ".bad" copy now, with a notice, rather than at the next save.
void set_aside_unreadable_settings();

}  // namespace kva
