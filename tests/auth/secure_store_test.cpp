/*
 * Checks how data is protected under a user's key and kept in files. SecureJsonStore turns JSON
 * into text that protect_bytes encrypts through a protector and marks with a tag; loading goes the
 * other way and yields an empty object when the content is unusable. The SecureStoreTest cases
 * work mostly with key files inside a test home, while the keyring cases hand LinuxUserProtector a
 * FakeKeyring whose mode they switch between calls. Two failures are held apart throughout:
 * ProtectionUnavailable when the key cannot be reached now, and another PelkError when the data
 * itself is damaged.
 */
#include "auth/secure_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/no_secret_service.h"
#include "support/test_home.h"

namespace pelk {
namespace {

using nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

// Keeps only the permission bits: a regular file's 0100600 & 0777 gives 0600. A failed stat gives
// 0, so a missing file shows up as a failed comparison with 0600.
unsigned file_mode(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// The fixed seed gives the same bytes on each run, so a failing case can be repeated. Each
// character takes the low eight bits of one draw, so NUL and invalid UTF-8 can occur.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

using testing::NoSecretService;

class SecureStoreTest : public ::testing::Test {
protected:
    testing::TestHome home;
    // Initialised from home, which must therefore stay declared above it. KeyStorage::key_file
    // selects the key file, so these cases do not depend on a keyring.
    std::shared_ptr<UserDataProtector> protector =
        std::make_shared<LinuxUserProtector>(home.path("data/store.key"), KeyStorage::key_file);
    std::filesystem::path file = home.path("data/account_cache.bin");
};

TEST_F(SecureStoreTest, RoundTripKeepsAccentsOrderAndIsNotClearText) {
    SecureJsonStore store(file, protector);
    ordered_json payload = ordered_json::object();
    payload["nome"] = "João Ação Çedilha ✓";
    payload["email"] = "joao@example.com";
    // 15 × 2^30, more than 32 bits can hold, so a narrowing anywhere on the way to the file and
    // back would change it.
    payload["limite"] = 16106127360;
    payload["extra"] = {{"lista", {1, "dois", nullptr}}};
    store.save(payload);

    const std::string raw = read_file(file);
    EXPECT_EQ(raw.substr(0, 9), std::string("PELKSEC2\0", 9));
    EXPECT_EQ(raw.find("joao@example.com"), std::string::npos);
    // The two escapes are the UTF-8 bytes of ã. The letter after them is not a hex digit, so it
    // ends the second escape instead of being read into it.
    EXPECT_EQ(raw.find("Jo\xc3\xa3o"), std::string::npos);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(file_mode(home.path("data/store.key")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(home.path("data/account_cache.bin.tmp")));

    // A second store object reads the file, so the result cannot come from anything the first one
    // keeps in memory.
    const ordered_json loaded = SecureJsonStore(file, protector).load();
    EXPECT_EQ(loaded, payload);
    EXPECT_EQ(loaded.dump(), payload.dump());  // same key order
    // The protected content is compact JSON with non-ASCII characters as themselves.
    EXPECT_EQ(unprotect_bytes(raw, *protector),
              "{\"nome\":\"João Ação Çedilha ✓\",\"email\":\"joao@example.com\",\"limite\":16106127360,"
              "\"extra\":{\"lista\":[1,\"dois\",null]}}");
}

TEST_F(SecureStoreTest, UnusableFilesLoadAsEmptyAndAreReplacedByTheNextSave) {
    // Another key file path means another key, which stands in for data protected by a different
    // user.
    auto other_key = std::make_shared<LinuxUserProtector>(home.path("other/store.key"), KeyStorage::key_file);
    struct Case {
        const char* name;
        std::function<std::string()> content;  // nullopt-like: empty function means no file
    };
    // The cases fail at different depths. Random or untagged bytes and the foreign key stop at
    // unprotecting, while those made with the right protector open properly and must be refused by
    // the JSON parsing or by the check that the top level is an object.
    const std::vector<Case> cases = {
        {"missing file", nullptr},
        {"random bytes", [] { return random_text(300, 7); }},
        {"tag then random bytes", [] { return std::string("PELKSEC2\0", 9) + random_text(80, 9); }},
        {"empty file", [] { return std::string(); }},
        {"JSON array", [&] { return protect_bytes("[1,2]", *protector); }},
        {"JSON text", [&] { return protect_bytes("\"texto\"", *protector); }},
        {"not JSON", [&] { return protect_bytes("{nao e json", *protector); }},
        {"not UTF-8", [&] { return protect_bytes("{\"a\":\"\xff\xfe\"}", *protector); }},
        {"another user's key", [&] { return protect_bytes("{\"a\":1}", *other_key); }},
        {"plain JSON, unprotected", [] { return std::string("{\"a\":1}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the file saved by the previous pass, so a case without content really starts
        // with no file wherever it stands in the list.
        std::filesystem::remove(file);
        if (c.content) write_file(file, c.content());
        SecureJsonStore store(file, protector);
        EXPECT_EQ(store.load(), ordered_json::object());
        if (c.content) {
            EXPECT_TRUE(std::filesystem::exists(file)) << "load leaves the file in place";
        }
        store.save({{"ok", true}});
        EXPECT_EQ(store.load(), (ordered_json{{"ok", true}}));
    }
}

TEST_F(SecureStoreTest, UntaggedBlobIsReadAndSavedAgainTagged) {
    // Calling the protector directly, not protect_bytes, leaves out the tag and so produces a blob
    // in the earlier format.
    write_file(file, protector->protect("{\"antigo\":\"formato\"}", ""));
    ASSERT_NE(read_file(file).substr(0, 8), "PELKSEC2");
    SecureJsonStore store(file, protector);
    auto loaded = store.load();
    EXPECT_EQ(loaded, (ordered_json{{"antigo", "formato"}}));
    store.save(loaded);
    EXPECT_EQ(read_file(file).substr(0, 9), std::string("PELKSEC2\0", 9));
    EXPECT_EQ(store.load(), loaded);
}

TEST_F(SecureStoreTest, EntropyIsBoundToTaggedBlobs) {
    const std::string tagged = protect_bytes("segredo", *protector);
    EXPECT_EQ(unprotect_bytes(tagged, *protector), "segredo");
    // The same blob without its tag was made with entropy, so it cannot open as the earlier format.
    EXPECT_THROW(unprotect_bytes(tagged.substr(9), *protector), PelkError);
    std::string tampered = tagged;
    // A single flipped bit in the middle must be enough for the whole blob to be refused, with no
    // partly decrypted text returned.
    tampered[tampered.size() / 2] ^= 0x01;
    try {
        unprotect_bytes(tampered, *protector);
        FAIL() << "a damaged blob opened";
    } catch (const PelkError& e) {
        EXPECT_STREQ(e.what(), "Não foi possível abrir os dados protegidos deste usuário.");
    }
}

TEST_F(SecureStoreTest, ClearRemovesTheFileAndAcceptsAMissingOne) {
    SecureJsonStore store(file, protector);
    // Nothing has been saved yet; clear must be repeatable, both before a first save and after an
    // earlier clear.
    EXPECT_NO_THROW(store.clear());
    store.save({{"a", 1}});
    ASSERT_TRUE(std::filesystem::exists(file));
    store.clear();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NO_THROW(store.clear());
}

TEST_F(SecureStoreTest, SaveThatCannotProtectLeavesTheFileUntouched) {
    SecureJsonStore store(file, protector);
    store.save({{"a", 1}});
    const std::string before = read_file(file);
    // A key file of the wrong size cannot be used.
    write_file(home.path("data/store.key"), "curta");
    // The same protector already saved once with a good key. This throws only if the key file is
    // read again for the new save, and the five bytes now in it are not the 32 a key needs.
    EXPECT_THROW(store.save({{"a", 2}}), PelkError);
    EXPECT_EQ(read_file(file), before);
}

TEST_F(SecureStoreTest, WithoutSecretServiceTheKeyFileInTheDataDirectoryIsUsed) {
    // Held until the end of the test, because both the platform protection and the later
    // protectors would otherwise look for a real service.
    NoSecretService no_service;
    const auto key_file = home.path("home/.local/share/Pelk Drive/store.key");
    // Proves that the key file found after the next call was created by that call.
    ASSERT_FALSE(std::filesystem::exists(key_file));
    const std::string blob = protect_bytes("dados");  // the platform's protection for this user
    ASSERT_TRUE(std::filesystem::exists(key_file));
    EXPECT_EQ(file_mode(key_file), 0600u);
    EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
    EXPECT_EQ(unprotect_bytes(blob), "dados");
    // The same key file serves a later protector: data survives restarts.
    LinuxUserProtector later(key_file, KeyStorage::automatic);
    EXPECT_EQ(unprotect_bytes(blob, later), "dados");
    // Asking for the Secret Service alone fails, as "not reachable now", without a key file fallback.
    LinuxUserProtector service_only(home.path("x/store.key"), KeyStorage::secret_service);
    EXPECT_THROW(protect_bytes("dados", service_only), ProtectionUnavailable);
    EXPECT_FALSE(std::filesystem::exists(home.path("x/store.key")));
}

// A Secret Service the test sets: its key, or locked, or out of reach.
class FakeKeyring : public SecretKeyring {
public:
    enum class Mode { AVAILABLE, LOCKED, UNREACHABLE };
    Mode mode = Mode::AVAILABLE;
    std::string key;  // empty: none stored
    int stores = 0;

    // The order of the checks matters. Out of reach throws before anything is looked at, and an
    // empty key reports NONE even in LOCKED mode, so LOCKED is returned only when a key is really
    // stored.
    Lookup lookup() override {
        if (mode == Mode::UNREACHABLE) throw PelkError("O serviço de senhas do sistema não está disponível.");
        if (key.empty()) return {State::NONE, {}};
        if (mode == Mode::LOCKED) return {State::LOCKED, {}};
        return {State::FOUND, key};
    }
    // Writes succeed in every mode and are counted, so a protector that wrongly replaced a kept
    // key would show in both stores and key.
    void store(std::string_view k) override {
        ++stores;
        key = std::string(k);
    }
};

TEST(KeyringOutOfReach, IsToldApartFromDamageAndNoKeptKeyIsEverReplaced) {
    testing::TestHome home;
    const auto key_file = home.path("data/store.key");
    auto keyring = std::make_shared<FakeKeyring>();
    LinuxUserProtector automatic(key_file, KeyStorage::automatic, keyring);
    const std::string blob = protect_bytes("token", automatic);  // a new key goes to the keyring
    ASSERT_EQ(keyring->stores, 1);
    const std::string kept_key = keyring->key;
    ASSERT_FALSE(std::filesystem::exists(key_file));

    // FakeKeyring reports the first state by its return value and the second by throwing a plain
    // PelkError; the protector must turn both into ProtectionUnavailable.
    for (auto mode : {FakeKeyring::Mode::LOCKED, FakeKeyring::Mode::UNREACHABLE}) {
        SCOPED_TRACE(static_cast<int>(mode));
        keyring->mode = mode;
        // Reading: not damage, only "not now".
        EXPECT_THROW(unprotect_bytes(blob, automatic), ProtectionUnavailable);
        LinuxUserProtector service_only(key_file, KeyStorage::secret_service, keyring);
        EXPECT_THROW(unprotect_bytes(blob, service_only), ProtectionUnavailable);
        // Writing: the keyring's key stays; the Secret Service alone cannot protect now.
        EXPECT_THROW(protect_bytes("novo", service_only), ProtectionUnavailable);
        EXPECT_EQ(keyring->stores, 1);
        EXPECT_EQ(keyring->key, kept_key);
    }
    // The automatic protector goes on with the key file meanwhile, still without touching the keyring.
    const std::string meanwhile = protect_bytes("novo", automatic);
    EXPECT_EQ(keyring->stores, 1);
    // It did not exist before the loop, so the failed calls made no key file and this last protect
    // did, or one of the automatic reads would have had to.
    EXPECT_TRUE(std::filesystem::exists(key_file));

    // Unlocked again, both blobs open.
    keyring->mode = FakeKeyring::Mode::AVAILABLE;
    // The two blobs are under different keys, the first under the keyring's and the second under
    // the key file's, so the automatic protector must be able to try both.
    EXPECT_EQ(unprotect_bytes(blob, automatic), "token");
    EXPECT_EQ(unprotect_bytes(meanwhile, automatic), "novo");
}

TEST(KeyringOutOfReach, DataNoReachableKeyOpensIsDamage) {
    testing::TestHome home;
    auto keyring = std::make_shared<FakeKeyring>();
    LinuxUserProtector automatic(home.path("data/store.key"), KeyStorage::automatic, keyring);
    std::string blob = protect_bytes("token", automatic);
    // XOR with a nonzero value always changes the byte, whatever it was.
    blob[blob.size() - 1] ^= 0x55;  // the tag no longer matches
    try {
        unprotect_bytes(blob, automatic);
        FAIL() << "opened damaged data";
    } catch (const ProtectionUnavailable&) {
        // The keyring answers here, so no key is out of reach and the failure must be reported as
        // final.
        FAIL() << "damage taken for an unreachable keyring";
    } catch (const PelkError& e) {
        EXPECT_STREQ(e.what(), "Não foi possível abrir os dados protegidos deste usuário.");
    }
    // A blob too short to be ours is damage whatever the keyring's state.
    keyring->mode = FakeKeyring::Mode::LOCKED;
    // The inner handler is needed because EXPECT_THROW also accepts types derived from PelkError,
    // so ProtectionUnavailable could slip through as a pass.
    EXPECT_THROW(
        {
            try {
                unprotect_bytes(std::string(PROTECTED_FORMAT_TAG) + "x", automatic);
            } catch (const ProtectionUnavailable&) {
                FAIL() << "damage taken for a locked keyring";
            }
        },
        PelkError);
}

// Files protected under one entropy cannot be opened under another, so it must never change.
TEST(ApplicationEntropy, StaysTheSameAcrossVersions) {
    std::string hex;
    // unsigned char keeps bytes from 0x80 up positive. For 0xa5 the shift gives 10 and the mask 5,
    // so "a5" is added; a negative value would index outside digits.
    for (unsigned char b : application_entropy()) {
        static const char* digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, "024619b736a91f305fb1af3c90ced2496d313724039000b40a5332af0c5754b2");
}

}  // namespace
}  // namespace pelk
