#pragma once
// The "model" member of a request body, found without building the JSON
// value: a relayed body may be hundreds of MiB, and a JSON library copies
// every string it reads.
#include <optional>
#include <string>
#include <string_view>

namespace kva {

// The value of the body's string member "model"; "" when the body is not one
// JSON value or has no such string member.
std::string requested_model_name(std::string_view body);

// The same, or nothing when the body is not valid UTF-8: the body is read
// once for both.
std::optional<std::string> model_name_in_body(std::string_view body);

}  // namespace kva
