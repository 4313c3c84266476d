#pragma once
// Detached Ed25519 signatures: what an update must carry before it may
// replace the running program.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kva {

// A signature file's content: the raw 64 bytes, or their base64 text (white
// space around it ignored).
result<std::string> decode_signature(std::string_view body);

// Checks that `signature` (64 bytes) signs `message` for the Ed25519 public
// key in `public_key_pem` (a PEM "PUBLIC KEY" block).
status verify_ed25519(std::string_view public_key_pem, std::string_view message, std::string_view signature);

}  // namespace kva
