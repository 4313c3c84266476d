#pragma once
// The "model" member of a request body, found without building the JSON
// value: a relayed body may be hundreds of MiB, and a JSON library copies
// every string it reads.
#include <cstddef>
#include <functional>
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

// The same for a body that arrives while it is read: `body` is where it will
// be whole; `more(n)` makes its first n bytes readable, waiting for them (or
// all there will be: a body that breaks off reads as cut short), and
// answers how many are. `first_model` hears the first top-level "model"
// string as soon as it has arrived, long before the verdict on a body of
// hundreds of MiB.
std::optional<std::string> model_name_in_arriving_body(std::string_view body, const std::function<std::size_t(std::size_t)>& more,
                                                       const std::function<void(const std::string&)>& first_model);

}  // namespace kva
