/*
 * Creates Ed25519 keys, stores them as PEM and signs update manifests with OpenSSL. An installer
 * is hashed and measured into a JSON manifest, which is later serialised once in canonical form,
 * signed, and wrapped in the response together with those same bytes. Keys travel between the
 * functions as PEM text and are parsed again for each use, so no state is kept between calls.
 */
#include "release/release_keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/files.h"
#include "updates/canonical_json.h"
#include "updates/signature.h"

namespace pelk::release {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key load_private(const std::string& pem) {
    // The BIO reads directly from the string's memory, so pem must stay alive while it is parsed.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The PEM reader also accepts other key types, such as RSA, so the type is checked explicitly.
    // A failed BIO gives a null key and ends in the same exception.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error("O arquivo não contém uma chave privada Ed25519.");
    return key;
}

std::string raw_public(EVP_PKEY* key) {
    std::array<unsigned char, 32> raw{};
    std::size_t len = raw.size();
    // len goes in as the buffer's capacity and comes back as the number of bytes written. The 32
    // bytes are 256 bits, and at 6 bits a character that makes 43 characters.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != 32)
        throw std::runtime_error("Não foi possível ler a chave pública.");
    return encode_base64url(std::string_view(reinterpret_cast<const char*>(raw.data()), len));
}

}  // namespace

KeyPair generate_key_pair() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("Não foi possível gerar o par de chaves.");
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("Não foi possível gerar o par de chaves.");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied into the string before it is freed on
    // return.
    return {std::string(data, static_cast<std::size_t>(n)), raw_public(key.get())};
}

void write_private_key(const std::filesystem::path& path, const std::string& pem) {
    // O_EXCL makes the existence check and the creation one step, and passing the mode here means
    // the file never exists with wider permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        // Saved at once, because building the message could change errno.
        const int err = errno;
        if (err == EEXIST) throw std::runtime_error("O arquivo já existe e não será substituído: " + path_utf8(path));
        throw std::runtime_error("Não foi possível criar " + path_utf8(path) + ": " + std::strerror(err));
    }
    // A short write counts as failure, and fsync runs only after a complete one, so success is
    // reported once the system has been asked to flush the key to storage.
    const bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // The partial file is removed, since O_EXCL would otherwise refuse a second attempt at the
    // same path.
    if (!ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("Não foi possível gravar " + path_utf8(path));
    }
}

// Returns the text unparsed; whether it holds an Ed25519 key is checked when load_private()
// receives it.
std::string read_private_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Não foi possível ler " + path_utf8(path));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary key lives until the end of the full expression, so the raw pointer stays valid
// during the call.
std::string public_key_of(const std::string& private_pem) { return raw_public(load_private(private_pem).get()); }

std::string signed_response(const std::string& private_pem, const nlohmann::json& manifest) {
    if (!manifest.is_object()) throw std::runtime_error("O manifesto precisa ser um objeto JSON.");
    const Key key = load_private(private_pem);
    const std::string canonical = canonical_json(manifest);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t len = signature.size();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only
    // through the one-shot EVP_DigestSign, with the whole message at once.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &len, reinterpret_cast<const unsigned char*>(canonical.data()),
                       canonical.size()) != 1)
        throw std::runtime_error("Não foi possível assinar o manifesto.");
    const std::string encoded = encode_base64url(std::string_view(reinterpret_cast<const char*>(signature.data()), len));
    // Joined by hand so the manifest keeps exactly the bytes that were signed; dumping a new JSON
    // object could format them differently. The base64url alphabet needs no escaping.
    return "{\"manifest\":" + canonical + ",\"signature\":\"" + encoded + "\"}\n";
}

nlohmann::json make_manifest(const ManifestFields& f) {
    std::ifstream in(f.installer, std::ios::binary);
    if (!in) throw std::runtime_error("Não foi possível ler " + path_utf8(f.installer));
    Sha256Digest digest;
    std::int64_t size = 0;
    std::vector<char> buffer(1 << 20);
    // The last read is normally short and ends the loop, yet gcount() still reports its bytes. A
    // file of 2,621,440 bytes gives two chunks of 1,048,576 and one of 524,288; an empty file
    // gives size 0.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        digest.update(buffer.data(), n);
        size += static_cast<std::int64_t>(n);
    }
    // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
    // finish.
    if (in.bad()) throw std::runtime_error("Não foi possível ler " + path_utf8(f.installer));
    nlohmann::json m = {{"version", f.version},
                        {"minimum_version", f.minimum_version},
                        {"download_url", f.download_url},
                        {"sha256", digest.hex()},
                        {"size_bytes", size},
                        {"mandatory", f.mandatory},
                        {"notes", f.notes}};
    if (!f.published_at.empty()) m["published_at"] = f.published_at;
    return m;
}

}  // namespace pelk::release
