/*
 * Computes SHA-256 through OpenSSL's EVP digest calls. The constructor makes and initializes a
 * context, update feeds pieces into it, and hex_digest finalizes it; the state's destructor frees
 * the context. If the context could not be made or set up, it stays null, and every later call
 * then does nothing or answers empty.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

namespace kva {

struct sha256_hasher::state {
    EVP_MD_CTX* context = nullptr;
    ~state() { EVP_MD_CTX_free(context); }
};

sha256_hasher::sha256_hasher() : state_(std::make_unique<state>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(state_->context);
        state_->context = nullptr;
    }
}

sha256_hasher::~sha256_hasher() = default;

void sha256_hasher::update(std::string_view bytes) {
    if (state_->context) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string sha256_hasher::hex_digest() {
    // Without a working hash the answer is empty, which matches no digest.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!state_->context || EVP_DigestFinal_ex(state_->context, digest, &length) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte gives two digits, high half first: 0xa5 becomes "a5".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    sha256_hasher hasher;
    hasher.update(bytes);
    return hasher.hex_digest();
}

}  // namespace kva
