/*
 * Backs the digest class and the random source with CNG. Each digest object owns a provider handle
 * and a hash handle. The constructor opens the provider, asks for the digest's length and starts a
 * hash; update feeds that hash, and finish reads it and puts a fresh one in its place.
 */
#ifdef _WIN32
// Digests and random bytes through Windows' CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "core/crypto.h"
#include "core/errors.h"

namespace pelk {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

struct HashDigest::Context {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD length = 0;
    ~Context() {
        // The hash was made from the provider, so it goes first.
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    bool start() {
        if (hash) BCryptDestroyHash(hash);
        // Cleared before the create call, so that a failure there leaves no destroyed handle for
        // the destructor to destroy again.
        hash = nullptr;
        // The hash object's memory is kept by CNG itself (null buffer).
        return succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    }
};

HashDigest::HashDigest(HashAlgorithm algorithm) : ctx_(std::make_unique<Context>()) {
    const bool md5 = algorithm == HashAlgorithm::MD5;
    DWORD got = 0;
    // The order matters: the length and the hash both need the open provider, and && stops at the
    // first failure.
    const bool ok =
        succeeded(BCryptOpenAlgorithmProvider(&ctx_->algorithm, md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM,
                                              nullptr, 0)) &&
        succeeded(BCryptGetProperty(ctx_->algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&ctx_->length),
                                    sizeof ctx_->length, &got, 0)) &&
        ctx_->start();
    if (!ok) throw PelkError(md5 ? "MD5 indisponível." : "SHA-256 indisponível.");
}

HashDigest::~HashDigest() = default;

void HashDigest::update(const void* data, std::size_t n) {
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (n > 0) {  // BCryptHashData takes at most a ULONG at a time
        // For 5 GiB the first piece is 4294967295 bytes and the second the remaining 1073741825.
        const ULONG piece = static_cast<ULONG>(n > ULONG_MAX ? ULONG_MAX : n);
        if (!succeeded(BCryptHashData(ctx_->hash, bytes, piece, 0))) throw PelkError("Falha ao calcular o resumo.");
        bytes += piece;
        n -= piece;
    }
}

void HashDigest::reset() {
    if (!ctx_->start()) throw PelkError("Falha ao calcular o resumo.");
}

std::string HashDigest::finish() {
    std::string out(ctx_->length, '\0');
    // Finishing consumes the hash object; a new one starts over.
    const bool ok = succeeded(BCryptFinishHash(ctx_->hash, reinterpret_cast<PUCHAR>(out.data()), ctx_->length, 0));
    // Done before the result is checked, so the object can be used again even when this digest
    // failed.
    reset();
    if (!ok) throw PelkError("Falha ao calcular o resumo.");
    return out;
}

bool random_bytes(void* out, std::size_t n) {
    if (n == 0) return true;  // CNG refuses an empty request
    return n <= ULONG_MAX && succeeded(BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace pelk
#endif
