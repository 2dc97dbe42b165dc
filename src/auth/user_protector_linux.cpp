// Per-user protection on Linux: AES-256-GCM under a 32-byte key kept in the
// Secret Service, or in an owner-only key file when no Secret Service answers.
#ifndef _WIN32

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include "auth/secure_store.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"

namespace pelk {
namespace {

constexpr std::string_view PROTECT_FAILED = "Não foi possível proteger os dados com a chave deste usuário.";
constexpr std::string_view UNPROTECT_FAILED = "Não foi possível abrir os dados protegidos deste usuário.";
constexpr std::string_view SECRET_SERVICE_UNAVAILABLE = "O serviço de senhas do sistema (Secret Service) não está disponível.";

constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr unsigned char BLOB_VERSION = 1;

const char* const KEY_ATTRIBUTE = "purpose";
const char* const KEY_ATTRIBUTE_VALUE = "protected-storage-key";

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.pelklabs.PelkDrive.StorageKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = KEY_ATTRIBUTE;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Keys are created under this lock so two threads never make two keys.
std::mutex& key_mutex() {
    static std::mutex m;
    return m;
}

void warn_key_file_once(const std::filesystem::path& key_file, const std::string& why) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        get_logger("auth.secure_store")->warn("Secret Service indisponível ({}); a chave de proteção fica no arquivo {}", why,
                     path_utf8(key_file));
    }
}

std::optional<std::string> read_key_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::string key;
    try {
        key = read_file_bytes(path);
    } catch (const std::exception&) {
        throw PelkError(std::string(UNPROTECT_FAILED));
    }
    if (key.size() != KEY_SIZE) throw PelkError(std::string(UNPROTECT_FAILED));
    return key;
}

std::string fresh_random(std::size_t n) {
    std::string out(n, '\0');
    if (!random_bytes(out.data(), n)) throw PelkError(std::string(PROTECT_FAILED));
    return out;
}

// Creates the key file unless another writer did first; returns the key in the file.
std::string create_key_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const std::string key = fresh_random(KEY_SIZE);
    // Written whole under a private name, then linked into place: the link
    // fails if a key file appeared meanwhile, and that one wins.
    std::filesystem::path tmp = path;
    tmp += ".new." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw PelkError(std::string(PROTECT_FAILED));
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::filesystem::remove(tmp, ec);
        throw PelkError(std::string(PROTECT_FAILED));
    }
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int link_errno = errno;
    std::filesystem::remove(tmp, ec);
    if (linked != 0 && link_errno != EEXIST) throw PelkError(std::string(PROTECT_FAILED));
    auto stored = read_key_file(path);
    if (!stored) throw PelkError(std::string(PROTECT_FAILED));
    return *stored;
}

std::string seal(std::string_view key, std::string_view data, std::string_view aad) {
    const std::string nonce = fresh_random(NONCE_SIZE);
    std::string out;
    out.reserve(1 + NONCE_SIZE + data.size() + TAG_SIZE);
    out.push_back(static_cast<char>(BLOB_VERSION));
    out += nonce;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) == 1;
    if (ok && !aad.empty())
        ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
    std::string cipher(data.size(), '\0');
    if (ok && !data.empty())
        ok = EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                               reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1;
    int final_len = 0;
    if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &final_len) == 1;
    std::string tag(TAG_SIZE, '\0');
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) == 1;
    if (!ok) throw PelkError(std::string(PROTECT_FAILED));
    out += cipher;
    out += tag;
    return out;
}

std::optional<std::string> open_sealed(std::string_view key, std::string_view blob, std::string_view aad) {
    if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE || static_cast<unsigned char>(blob[0]) != BLOB_VERSION)
        return std::nullopt;
    const std::string_view nonce = blob.substr(1, NONCE_SIZE);
    const std::string_view cipher = blob.substr(1 + NONCE_SIZE, blob.size() - 1 - NONCE_SIZE - TAG_SIZE);
    std::string tag(blob.substr(blob.size() - TAG_SIZE));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()),
                                        reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
    std::string plain(cipher.size(), '\0');
    if (ok && !cipher.empty())
        ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                               reinterpret_cast<const unsigned char*>(cipher.data()),
                               static_cast<int>(cipher.size())) == 1;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1;
    int final_len = 0;
    if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
    if (!ok) return std::nullopt;
    return plain;
}


// The blob's own shape, before any key is asked for.
bool well_formed(std::string_view blob) {
    return blob.size() >= 1 + NONCE_SIZE + TAG_SIZE && static_cast<unsigned char>(blob[0]) == BLOB_VERSION;
}

// libsecret's calls on the key's schema.
class LibsecretKeyring final : public SecretKeyring {
public:
    Lookup lookup() override {
        GError* raw = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(key_schema(), nullptr, &raw, KEY_ATTRIBUTE,
                                                                KEY_ATTRIBUTE_VALUE, nullptr);
        GErrorPtr error(raw);
        if (error) throw PelkError(std::string(SECRET_SERVICE_UNAVAILABLE) + " " + error->message);
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            Lookup found{State::FOUND, std::string(bytes, length)};
            secret_value_unref(value);
            return found;
        }
        // Nothing readable came back. A stored item that stays locked (the
        // user did not unlock the keyring at log-on) is still a key: it must
        // never be taken for "none" and replaced.
        raw = nullptr;
        GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, nullptr, &raw, KEY_ATTRIBUTE,
                                                   KEY_ATTRIBUTE_VALUE, nullptr);
        GErrorPtr search_error(raw);
        if (search_error) throw PelkError(std::string(SECRET_SERVICE_UNAVAILABLE) + " " + search_error->message);
        const bool stored = items != nullptr;
        g_list_free_full(items, g_object_unref);
        return {stored ? State::LOCKED : State::NONE, {}};
    }

    void store(std::string_view key) override {
        SecretValue* value =
            secret_value_new(key.data(), static_cast<gssize>(key.size()), "application/octet-stream");
        GError* raw = nullptr;
        const gboolean stored = secret_password_store_binary_sync(
            key_schema(), SECRET_COLLECTION_DEFAULT, "Pelk Drive: chave de proteção dos arquivos locais", value,
            nullptr, &raw, KEY_ATTRIBUTE, KEY_ATTRIBUTE_VALUE, nullptr);
        secret_value_unref(value);
        GErrorPtr error(raw);
        if (error || !stored)
            throw PelkError(std::string(SECRET_SERVICE_UNAVAILABLE) + (error ? std::string(" ") + error->message : ""));
    }
};

}  // namespace

std::shared_ptr<SecretKeyring> make_secret_service_keyring() { return std::make_shared<LibsecretKeyring>(); }

std::string secret_service_lookup_key() {
    auto found = LibsecretKeyring().lookup();
    return found.state == SecretKeyring::State::FOUND ? found.key : std::string();
}

void secret_service_store_key(std::string_view key) { LibsecretKeyring().store(key); }

void secret_service_clear_key() {
    GError* raw = nullptr;
    secret_password_clear_sync(key_schema(), nullptr, &raw, KEY_ATTRIBUTE, KEY_ATTRIBUTE_VALUE, nullptr);
    GErrorPtr error(raw);
    if (error) throw PelkError(std::string(SECRET_SERVICE_UNAVAILABLE) + " " + error->message);
}

LinuxUserProtector::LinuxUserProtector(std::filesystem::path key_file, KeyStorage storage,
                                       std::shared_ptr<SecretKeyring> keyring)
    : key_file_(std::move(key_file)),
      storage_(storage),
      keyring_(keyring ? std::move(keyring) : make_secret_service_keyring()) {}

// The key that protects new data. A key already kept (in the Secret Service,
// else in the key file) is used; a new one goes to the Secret Service when it
// answers and holds none, and to the key file when it cannot be reached. A
// kept key is never replaced, whatever state it is found in.
std::string LinuxUserProtector::_key() {
    std::lock_guard lock(key_mutex());
    bool keyring_empty = false;
    if (storage_ != KeyStorage::key_file) {
        std::optional<SecretKeyring::Lookup> found;
        try {
            found = keyring_->lookup();
        } catch (const PelkError& e) {
            warn_key_file_once(key_file_, e.what());
        }
        if (found && found->state == SecretKeyring::State::FOUND) {
            // A stored key of the wrong size is damage, and is never replaced.
            if (found->key.size() != KEY_SIZE) throw PelkError(std::string(PROTECT_FAILED));
            return found->key;
        }
        if (found && found->state == SecretKeyring::State::LOCKED)
            warn_key_file_once(key_file_, "o chaveiro do sistema está bloqueado");
        keyring_empty = found && found->state == SecretKeyring::State::NONE;
        if (!keyring_empty && storage_ == KeyStorage::secret_service) throw ProtectionUnavailable();
    }
    if (storage_ != KeyStorage::secret_service) {
        if (auto key = read_key_file(key_file_)) return *key;
    }
    if (keyring_empty) {
        std::string key = fresh_random(KEY_SIZE);
        keyring_->store(key);
        return key;
    }
    return create_key_file(key_file_);
}

std::string LinuxUserProtector::protect(std::string_view data, std::string_view entropy) {
    std::string key;
    try {
        key = _key();
    } catch (const ProtectionUnavailable&) {
        throw;
    } catch (const PelkError&) {
        throw PelkError(std::string(PROTECT_FAILED));
    }
    return seal(key, data, entropy);
}

std::string LinuxUserProtector::unprotect(std::string_view blob, std::string_view entropy) {
    if (!well_formed(blob)) throw PelkError(std::string(UNPROTECT_FAILED));
    // Data may have been protected under either kept key (the Secret Service
    // came or went between runs), so both are tried. When the keyring's key
    // cannot be read now and no other key opens the data, the data may well
    // be whole: that is told apart from damage, so that nothing is set aside.
    std::vector<std::string> keys;
    bool keyring_out_of_reach = false;
    {
        std::lock_guard lock(key_mutex());
        if (storage_ != KeyStorage::key_file) {
            try {
                const SecretKeyring::Lookup found = keyring_->lookup();
                if (found.state == SecretKeyring::State::FOUND && found.key.size() == KEY_SIZE)
                    keys.push_back(found.key);
                if (found.state == SecretKeyring::State::LOCKED) keyring_out_of_reach = true;
            } catch (const PelkError& e) {
                keyring_out_of_reach = true;
                if (storage_ == KeyStorage::automatic) warn_key_file_once(key_file_, e.what());
            }
        }
        if (storage_ != KeyStorage::secret_service) {
            try {
                if (auto key = read_key_file(key_file_)) keys.push_back(std::move(*key));
            } catch (const PelkError&) {
                // A damaged key file opens nothing; the other key may still.
            }
        }
    }
    for (const auto& key : keys) {
        if (auto plain = open_sealed(key, blob, entropy)) return std::move(*plain);
    }
    if (keyring_out_of_reach) throw ProtectionUnavailable();
    throw PelkError(std::string(UNPROTECT_FAILED));
}

std::unique_ptr<UserDataProtector> make_user_protector() {
    return std::make_unique<LinuxUserProtector>(data_dir() / "store.key");
}

}  // namespace pelk

#endif  // !_WIN32
