#pragma once
// SHA-256 of data that arrives in pieces (a download checked against its
// published digest without holding it whole).
#include <memory>
#include <string>
#include <string_view>

namespace kva {

class sha256_hasher {
public:
    sha256_hasher();
    ~sha256_hasher();
    sha256_hasher(const sha256_hasher&) = delete;
    sha256_hasher& operator=(const sha256_hasher&) = delete;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hex digits (empty when the system offers no
    // SHA-256); the hasher is spent afterwards.
    std::string hex_digest();

    struct state;

private:
    std::unique_ptr<state> state_;
};

// The digest of one whole text, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kva
