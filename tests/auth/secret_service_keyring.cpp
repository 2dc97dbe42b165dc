// The Linux protection against a real Secret Service. Run only through
// support/with-keyring.sh, which provides a private session and keyring.
#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/secure_store.h"
#include "core/errors.h"
#include "support/test_home.h"

namespace pelk {
namespace {

class SecretServiceKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        // Never reach the keyring of the person running the tests.
        ASSERT_NE(std::getenv("PELK_PRIVATE_KEYRING"), nullptr) << "run through tests/support/with-keyring.sh";
        secret_service_clear_key();
        ASSERT_EQ(secret_service_lookup_key(), "");
    }
    testing::TestHome home;
    std::filesystem::path key_file = home.path("data/store.key");
};

TEST_F(SecretServiceKeyring, NewKeyGoesToTheKeyringAndNoKeyFileIsWritten) {
    for (auto storage : {KeyStorage::secret_service, KeyStorage::automatic}) {
        SCOPED_TRACE(static_cast<int>(storage));
        secret_service_clear_key();
        auto protector = std::make_shared<LinuxUserProtector>(key_file, storage);
        SecureJsonStore store(home.path("data/account_cache.bin"), protector);
        store.save({{"nome", "Maria Conceição"}, {"uso", "12345"}});
        EXPECT_EQ(secret_service_lookup_key().size(), 32u);
        EXPECT_FALSE(std::filesystem::exists(key_file));
        // A new protector (as after a restart) finds the same key.
        SecureJsonStore again(home.path("data/account_cache.bin"),
                              std::make_shared<LinuxUserProtector>(key_file, storage));
        EXPECT_EQ(again.load(), (nlohmann::ordered_json{{"nome", "Maria Conceição"}, {"uso", "12345"}}));
    }
}

TEST_F(SecretServiceKeyring, PlatformProtectionUsesTheKeyring) {
    const std::string blob = protect_bytes("dados do usuário");
    EXPECT_EQ(unprotect_bytes(blob), "dados do usuário");
    EXPECT_EQ(secret_service_lookup_key().size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(home.path("home/.local/share/Pelk Drive/store.key")));
}

TEST_F(SecretServiceKeyring, DataUnderAnEarlierKeyFileStillOpens) {
    LinuxUserProtector file_only(key_file, KeyStorage::key_file);
    const std::string old_blob = protect_bytes("antigo", file_only);
    // With the service answering, a key file made while it was away still opens its data
    // and keeps being used for new data, so both stay readable.
    LinuxUserProtector automatic(key_file, KeyStorage::automatic);
    EXPECT_EQ(unprotect_bytes(old_blob, automatic), "antigo");
    EXPECT_EQ(unprotect_bytes(protect_bytes("novo", automatic), file_only), "novo");
    // Once the keyring holds a key, new data is protected under it.
    secret_service_store_key(std::string(32, 'k'));
    const std::string new_blob = protect_bytes("chaveiro", automatic);
    EXPECT_THROW(unprotect_bytes(new_blob, file_only), PelkError);
    EXPECT_EQ(unprotect_bytes(new_blob, automatic), "chaveiro");
    EXPECT_EQ(unprotect_bytes(old_blob, automatic), "antigo");
}

TEST_F(SecretServiceKeyring, AnotherKeyCannotReadTheStore) {
    auto protector = std::make_shared<LinuxUserProtector>(key_file, KeyStorage::secret_service);
    SecureJsonStore store(home.path("data/token.json"), protector);
    store.save({{"a", 1}});
    secret_service_store_key(std::string(32, 'z'));  // as if another user's key
    EXPECT_EQ(store.load(), nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace pelk
