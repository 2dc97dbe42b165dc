/*
 * Backs the digest class and the random source with OpenSSL; one EVP context lives as long as its
 * digest object, started by the constructor, fed by update and restarted by finish.
 */
#ifndef _WIN32
// Digests and random bytes through OpenSSL.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "core/crypto.h"
#include "core/errors.h"

namespace pelk {

struct HashDigest::Context {
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

HashDigest::HashDigest(HashAlgorithm algorithm) : ctx_(std::make_unique<Context>()) {
    ctx_->md = algorithm == HashAlgorithm::MD5 ? EVP_md5() : EVP_sha256();
    // Context only allocates, so a failed allocation is caught here along with a refused
    // algorithm.
    if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, ctx_->md, nullptr) != 1)
        throw PelkError(algorithm == HashAlgorithm::MD5 ? "MD5 indisponível." : "SHA-256 indisponível.");
}

HashDigest::~HashDigest() = default;

void HashDigest::update(const void* data, std::size_t n) {
    if (n > 0) EVP_DigestUpdate(ctx_->ctx, data, n);
}

void HashDigest::reset() { EVP_DigestInit_ex(ctx_->ctx, ctx_->md, nullptr); }

std::string HashDigest::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->ctx, digest, &len);
    // A finalised context takes no more data until it is initialised again.
    reset();
    return std::string(reinterpret_cast<const char*>(digest), len);
}

bool random_bytes(void* out, std::size_t n) {
    // RAND_bytes counts in int, so a larger n is refused before the cast could change it.
    return n <= INT_MAX && RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

}  // namespace pelk
#endif
