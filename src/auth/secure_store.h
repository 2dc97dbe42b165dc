#pragma once
// Protection of local files for the current operating-system user, and a
// small store for one JSON object kept in such a file (the token file and
// the account cache).
//
// Protected bytes are the 9-byte tag "PELKSEC2\0" followed by the blob of the
// platform's per-user protection, made with the application entropy. Bytes
// without the tag are the earlier format: the whole of them is a blob made
// without entropy. Every save writes the tagged form.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace pelk {

// The key that opens (or would protect) the data cannot be reached now: the
// system keyring is locked, not started yet or absent. The data itself is
// not known to be damaged and must be kept; a later try may succeed.
class ProtectionUnavailable : public PelkError {
public:
    ProtectionUnavailable();
};

inline constexpr std::string_view PROTECTED_FORMAT_TAG{"PELKSEC2\0", 9};

// The 32 bytes bound to every tagged blob: SHA-256 of a fixed text of the build.
const std::array<unsigned char, 32>& application_entropy();

// The platform's per-user protection. `entropy` is bound to the blob: a blob
// opens only with the same entropy (empty for the earlier format). Both calls
// fail with a Portuguese message that carries no data: ProtectionUnavailable
// when the key cannot be reached now, PelkError when the data is damaged or
// not this user's.
class UserDataProtector {
public:
    virtual ~UserDataProtector() = default;
    virtual std::string protect(std::string_view data, std::string_view entropy) = 0;
    virtual std::string unprotect(std::string_view blob, std::string_view entropy) = 0;
};

#ifndef _WIN32
// Where the per-user key of the Linux protection is kept.
enum class KeyStorage {
    automatic,       // the Secret Service; the key file when it cannot be reached
    secret_service,  // the Secret Service only
    key_file,        // the key file only
};

// What the protector asks of the Secret Service (libsecret; tests give
// their own). A stored key is never replaced: `store` is called only after
// `lookup` found none.
class SecretKeyring {
public:
    enum class State {
        FOUND,   // the key is in `key`
        NONE,    // no key is stored
        LOCKED,  // a key is stored but cannot be read now (the keyring is locked)
    };
    struct Lookup {
        State state = State::NONE;
        std::string key;
    };
    virtual ~SecretKeyring() = default;
    // Throws PelkError (with the service's own text, for the log) when the
    // service cannot be reached.
    virtual Lookup lookup() = 0;
    virtual void store(std::string_view key) = 0;
};

// The user's Secret Service through libsecret.
std::shared_ptr<SecretKeyring> make_secret_service_keyring();

// AES-256-GCM with a 32-byte per-user key; the entropy is the associated data.
// Blob: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
class LinuxUserProtector : public UserDataProtector {
public:
    // `key_file`: the fallback key file (store.key in the data directory).
    explicit LinuxUserProtector(std::filesystem::path key_file,
                                KeyStorage storage = KeyStorage::automatic,
                                std::shared_ptr<SecretKeyring> keyring = nullptr);
    std::string protect(std::string_view data, std::string_view entropy) override;
    std::string unprotect(std::string_view blob, std::string_view entropy) override;

private:
    std::string _key();

    std::filesystem::path key_file_;
    KeyStorage storage_;
    std::shared_ptr<SecretKeyring> keyring_;
};

// Secret Service access used by the protector; exposed for tests of the
// keyring path. Both throw PelkError when the service cannot be reached.
std::string secret_service_lookup_key();              // empty when none is stored
void secret_service_store_key(std::string_view key);  // replaces a stored key
void secret_service_clear_key();
#else
// DPAPI in its per-user form, never showing a dialog.
class DpapiUserProtector : public UserDataProtector {
public:
    std::string protect(std::string_view data, std::string_view entropy) override;
    std::string unprotect(std::string_view blob, std::string_view entropy) override;
};
#endif

// The protection of this platform for the current user.
std::unique_ptr<UserDataProtector> make_user_protector();

// The tag followed by the protected form of `data`.
std::string protect_bytes(std::string_view data);
std::string protect_bytes(std::string_view data, UserDataProtector& protector);
// The data that was protected, from either format; fails when it cannot be opened.
std::string unprotect_bytes(std::string_view blob);
std::string unprotect_bytes(std::string_view blob, UserDataProtector& protector);

// One JSON object in a protected file. Not locked: one thread uses a store.
class SecureJsonStore {
public:
    // Without a protector, the platform's protection for the current user.
    explicit SecureJsonStore(std::filesystem::path path,
                             std::shared_ptr<UserDataProtector> protector = nullptr);

    // Never fails: an empty object means nothing usable is stored.
    nlohmann::ordered_json load() const;
    // Fails when the data cannot be protected or written; the file is then untouched.
    void save(const nlohmann::ordered_json& payload) const;
    // Removes the file; a missing file is no error.
    void clear() const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::shared_ptr<UserDataProtector> protector_;
};

}  // namespace pelk
