/*
 * Reads typed arguments out of a command's payload. Every miss or type mismatch becomes one text
 * that names the key and the command. find is the shared lookup that text, boolean and value build
 * on, and text_or defers to text only when the key is present.
 */
#include "core/command_args.hpp"

namespace kva {

std::string command_args::invalid(const char* key, const std::string& reason) const {
    // For example, key "id" on command "stop_model" gives "invalid args `id` for command
    // `stop_model`: " followed by the reason.
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

result<const json*> command_args::find(const char* key) const {
    // A payload that is not an object, such as null or an array, has no keys, so every lookup
    // fails as missing.
    if (payload_.is_object()) {
        auto it = payload_.find(key);
        if (it != payload_.end()) return &*it;
    }
    return fail(invalid(key, "command " + command_ + " missing required key " + key));
}

result<std::string> command_args::text(const char* key) const {
    const json* v = KVA_TRY(find(key));
    if (!v->is_string()) return fail(invalid(key, json_type_mismatch(*v, "a string")));
    return v->get<std::string>();
}

result<std::string> command_args::text_or(const char* key, std::string_view fallback) const {
    // Only absence falls back; a present key that is not a string still fails through text().
    if (!payload_.is_object() || !payload_.contains(key)) return std::string(fallback);
    return text(key);
}

result<bool> command_args::boolean(const char* key) const {
    const json* v = KVA_TRY(find(key));
    if (!v->is_boolean()) return fail(invalid(key, json_type_mismatch(*v, "a boolean")));
    return v->get<bool>();
}

result<json> command_args::value(const char* key) const {
    const json* v = KVA_TRY(find(key));
    return *v;
}

}  // namespace kva
