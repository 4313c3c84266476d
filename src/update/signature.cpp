/*
 * Turns a signature file's content into 64 raw bytes and checks it against a message with an
 * Ed25519 public key through OpenSSL. decode_signature takes raw bytes as they are, or else
 * decodes base64 with the local decoder. verify_ed25519 restores the line breaks of a one-line PEM
 * key, reads the key from a memory BIO, and runs a one-shot verify with no digest.
 */
#include "update/signature.hpp"

#include "core/text.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

namespace kva {
namespace {

// Ed25519 signatures are always 64 bytes, and both entry points refuse any other length.
constexpr std::size_t signature_size = 64;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Surrounding white space and trailing '=' are dropped, each character adds 6 bits, and a byte is
// emitted whenever 8 are buffered; bits left over at the end are discarded. A 64-byte signature is
// 88 characters, or 86 after its "==" goes, which is 516 bits: 64 bytes and 4 spare bits. Any
// other character, inner white space included, fails the whole decode.
std::optional<std::string> base64_decode(std::string_view text) {
    text = trim_ascii(text, " \t\r\n");
    while (text.ends_with('=')) text.remove_suffix(1);
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// A PEM block given on one line (as a build setting must be) gets its line
// breaks back: the PEM reader needs them around the base64 body.
std::string pem_with_line_breaks(std::string_view pem) {
    std::string text(pem);
    // A PEM that already holds a newline is taken as laid out and returned unchanged.
    if (text.find('\n') != std::string::npos) return text;
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    // "-----BEGIN PUBLIC KEY----- body -----END PUBLIC KEY-----" becomes header, body and footer
    // on three lines, with a final newline added.
    replace_all("----- ", "-----\n");
    replace_all(" -----", "\n-----");
    return text + "\n";
}

}  // namespace

result<std::string> decode_signature(std::string_view body) {
    // A body of exactly 64 bytes is taken as raw. Base64 of 64 bytes is 86 or 88 characters, so
    // the two forms cannot be confused.
    if (body.size() == signature_size) return std::string(body);
    auto decoded = base64_decode(body);
    if (!decoded || decoded->size() != signature_size) return fail("the signature is not 64 bytes");
    return *decoded;
}

status verify_ed25519(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
    if (public_key_pem.empty()) return fail("no update key is configured in this build");
    if (signature.size() != signature_size) return fail("the signature is not 64 bytes");

    std::string pem = pem_with_line_breaks(public_key_pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return fail("the update key cannot be read");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    // Any other key type is refused here, so a valid key of another algorithm cannot stand in for
    // the Ed25519 one.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return fail("the update key is not an Ed25519 public key");

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // OpenSSL's Ed25519 takes no digest and is verified in one EVP_DigestVerify call over the
    // whole message, so the digest argument is null and no update calls follow.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail("the signature check cannot start");
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // EVP_DigestVerify answers 1 only for a matching signature; 0 and negative errors both count
    // as a mismatch.
    if (ok != 1) return fail("the signature does not match");
    return {};
}

}  // namespace kva
