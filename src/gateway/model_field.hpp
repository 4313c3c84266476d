#pragma once
// The "model" member of a request body, found without building the JSON
// value: a relayed body may be hundreds of MiB, and a JSON library copies
// every string it reads.
#include <string>
#include <string_view>

namespace kva {

// The value of the body's string member "model"; "" when the body is not one
// JSON value or has no such string member.
std::string requested_model_name(std::string_view body);

// The same for a text known to be valid UTF-8 (checked once, by the caller).
std::string model_name_in_utf8(std::string_view body);

}  // namespace kva
