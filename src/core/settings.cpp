/*
 * Finds the data folder and reads and writes the settings record. Text is parsed by
 * parse_json_strict, which fails on a repeated settings key, and then settings_from_json starts
 * from the defaults and lets the fields table convert each known member. load_settings answers the
 * defaults on any failure. Saving writes the record in the table's order through
 * replace_stored_file under the file's lock, so an unreadable file is set aside first.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/stored_file.hpp"
#include "platform/files.hpp"

namespace kva {
namespace fs = std::filesystem;

// A variable that is unset or not valid UTF-8 is skipped; with neither usable, the folder lands
// under the current directory.
static fs::path data_dir_base() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value && is_valid_utf8(value)) return fs::path(value);
    }
    return fs::path(".");
}

fs::path data_dir() {
    fs::path dir = data_dir_base() / ".kalvoren-agent";
    std::error_code ignored;
    // create_directories answers true only when it made the folder, so only a new folder is
    // narrowed to owner-only access; an existing one keeps its mode.
    if (fs::create_directories(dir, ignored)) fs::permissions(dir, fs::perms::owner_all, ignored);
    return dir;
}

fs::path models_dir() {
    fs::path dir = data_dir() / "models";
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}

fs::path settings_path() { return data_dir() / "settings.json"; }

// The values follow the member order of Settings: gpu on, 999 layers, a context of 8192, port
// 8383, and an empty token, server path and prompt.
Settings default_settings() { return Settings{"native", true, 999, 8192, 8383, "", default_container_image, "", ""}; }

namespace {

// One field: its key and how to read it from a JSON value into a record.
struct field {
    const char* key;
    result<void> (*read)(const json&, Settings&);
};

// clang-format off
const field fields[] = {
    {"backend", [](const json& v, Settings& s) -> result<void> { s.backend = KVA_TRY(read_json_string(v)); return {}; }},
    {"gpu", [](const json& v, Settings& s) -> result<void> {
         // Only a JSON true or false is accepted; 1 or "true" fail with the mismatch text.
         if (!v.is_boolean()) return fail(json_type_mismatch(v, "a boolean"));
         s.gpu = v.get<bool>();
         return {};
     }},
    {"gpu_layers", [](const json& v, Settings& s) -> result<void> { s.gpu_layers = KVA_TRY(read_json_integer<std::int32_t>(v, "i32")); return {}; }},
    {"ctx_size", [](const json& v, Settings& s) -> result<void> { s.ctx_size = KVA_TRY(read_json_integer<std::uint32_t>(v, "u32")); return {}; }},
    {"gateway_port", [](const json& v, Settings& s) -> result<void> { s.gateway_port = KVA_TRY(read_json_integer<std::uint16_t>(v, "u16")); return {}; }},
    {"hf_token", [](const json& v, Settings& s) -> result<void> { s.hf_token = KVA_TRY(read_json_string(v)); return {}; }},
    {"image", [](const json& v, Settings& s) -> result<void> { s.image = KVA_TRY(read_json_string(v)); return {}; }},
    {"llama_server", [](const json& v, Settings& s) -> result<void> { s.llama_server = KVA_TRY(read_json_string(v)); return {}; }},
    {"system_prompt", [](const json& v, Settings& s) -> result<void> { s.system_prompt = KVA_TRY(read_json_string(v)); return {}; }},
};
// clang-format on
constexpr size_t field_count = std::size(fields);

bool is_settings_key(std::string_view key) {
    return std::ranges::any_of(fields, [&](const field& f) { return key == f.key; });
}

}  // namespace

result<Settings> settings_from_json(const json& value) {
    Settings s = default_settings();
    if (value.is_object()) {
        // Members come in ascending key order. A key that matches no field is skipped, and the
        // first failing read ends the whole parse.
        for (auto& [key, member] : value.items())
            for (const field& f : fields)
                if (key == f.key) KVA_CHECK(f.read(member, s));
        return s;
    }
    if (value.is_array()) {
        // The array form is positional: element i feeds fields[i]. For example, ["cuda", false]
        // sets only backend and gpu and leaves the rest at their defaults, and ten or more
        // elements fail.
        if (value.size() > field_count)
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct Settings with " +
                        std::to_string(field_count) + " elements");
        for (size_t i = 0; i < value.size(); ++i) KVA_CHECK(fields[i].read(value[i], s));
        return s;
    }
    return fail(json_type_mismatch(value, "struct Settings"));
}

static result<Settings> settings_from_text(std::string_view bytes) {
    // Only the record's own keys count twice; an unknown member is skipped
    // whatever it holds.
    return settings_from_json(KVA_TRY(parse_json_strict(bytes, {1, is_settings_key})));
}

static bool readable_settings(std::string_view bytes) { return settings_from_text(bytes).has_value(); }

// What an unreadable file leaves the user with, for its notice.
static constexpr std::string_view unreadable_settings = "the settings are the defaults until they are saved again";

Settings load_settings() {
    auto bytes = read_whole_file(settings_path());
    // A read failure becomes a failed result too, so both kinds of failure fall to the defaults.
    auto s = bytes ? settings_from_text(*bytes) : fail(bytes.error());
    return s ? *s : default_settings();
}

ordered_json settings_to_json(const Settings& s) {
    ordered_json o;
    o["backend"] = s.backend;
    o["gpu"] = s.gpu;
    o["gpu_layers"] = s.gpu_layers;
    o["ctx_size"] = s.ctx_size;
    o["gateway_port"] = s.gateway_port;
    o["hf_token"] = s.hf_token;
    o["image"] = s.image;
    o["llama_server"] = s.llama_server;
    o["system_prompt"] = s.system_prompt;
    return o;
}

std::string settings_file_text(const Settings& s) {
    return settings_to_json(s).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

status save_settings(const Settings& s) {
    fs::path path = settings_path();
    // The lock lives until the return, so the unreadable check and the replace see no other
    // instance's write in between.
    auto lock = KVA_TRY(lock_stored_file(path));
    // An unreadable file counted as the defaults; it is kept aside, not lost.
    return replace_stored_file(path, settings_file_text(s), 0600, readable_settings, unreadable_settings);
}

void set_aside_unreadable_settings() { (void)set_aside_if_unreadable(settings_path(), readable_settings, unreadable_settings); }

}  // namespace kva
