/*
 * Checks Ed25519 signatures in one call and computes SHA-256 piece by piece through a HashDigest
 * held behind a pointer.
 */
#include "updates/signature.h"

#include <openssl/evp.h>


namespace pelk {

bool verify_ed25519(std::string_view public_key, std::string_view signature, std::string_view message) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()), 32);
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    // No digest is named because Ed25519 does its own hashing, which is why the whole message goes
    // in at once.
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

struct Sha256Digest::Context {
    HashDigest digest{HashAlgorithm::SHA256};
};

Sha256Digest::Sha256Digest() : ctx_(std::make_unique<Context>()) {}

// Defined where Context is complete, since unique_ptr cannot delete an incomplete type.
Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::update(const void* data, std::size_t n) { ctx_->digest.update(data, n); }

std::string Sha256Digest::hex() { return to_hex(ctx_->digest.finish()); }

}  // namespace pelk
