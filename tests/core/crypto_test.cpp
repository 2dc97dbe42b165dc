// Runs on Linux (OpenSSL) and in the Windows build under Wine (CNG): the same
// vectors hold for both.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/crypto.h"

using namespace pelk;

namespace {

std::string hex_of(HashAlgorithm algorithm, const std::string& text) {
    HashDigest digest(algorithm);
    digest.update(text.data(), text.size());
    return to_hex(digest.finish());
}

}  // namespace

TEST(Crypto, DigestsOfKnownTexts) {
    const std::string million_a(1000000, 'a');
    struct Case {
        HashAlgorithm algorithm;
        std::string text;
        std::string hex;
    } cases[] = {
        {HashAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {HashAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {HashAlgorithm::MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {HashAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::SHA256, million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_of(c.algorithm, c.text), c.hex) << c.text.substr(0, 20) << " (" << c.text.size() << " bytes)";
    EXPECT_EQ(to_hex(sha256("abc")), cases[4].hex);
}

TEST(Crypto, DigestInPiecesStartsOverAfterFinishAndReset) {
    for (auto algorithm : {HashAlgorithm::MD5, HashAlgorithm::SHA256}) {
        HashDigest digest(algorithm);
        digest.update("a", 1);
        digest.update("", 0);
        digest.update("bc", 2);
        const std::string whole = digest.finish();
        EXPECT_EQ(to_hex(whole), hex_of(algorithm, "abc"));
        digest.update("abc", 3);  // finish() started over
        EXPECT_EQ(digest.finish(), whole);
        digest.update("stale", 5);
        digest.reset();
        EXPECT_EQ(to_hex(digest.finish()), hex_of(algorithm, ""));
    }
}

TEST(Crypto, RandomBytesDifferEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        std::string bytes(32, '\0');
        ASSERT_TRUE(random_bytes(bytes.data(), bytes.size()));
        seen.insert(bytes);
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_TRUE(random_bytes(nullptr, 0));
}

TEST(Crypto, Base64UrlBothWays) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
        {std::string("\xfb\xff\xfe", 3), "-__-"},  // the URL-safe letters, not + and /
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_base64url(c.bytes), c.text);
        EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(decode_base64url("Zg=="), "f");
    for (const char* bad : {"Z", "Zg=a", "Z===", "Zg==Zm8", "+/8", "Zm 9"})
        EXPECT_EQ(decode_base64url(bad), std::nullopt) << bad;
}

TEST(Crypto, SameSecretComparesWholeTexts) {
    EXPECT_TRUE(same_secret("state-1", "state-1"));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret("state-1", "state-2"));
    EXPECT_FALSE(same_secret("state", "state-1"));
    EXPECT_FALSE(same_secret(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}
