#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/md5.h"
#include "support/test_home.h"

using namespace pelk;

namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

}  // namespace

TEST(Md5, KnownDigests) {
    Md5Digest d;
    EXPECT_EQ(d.hex(), "d41d8cd98f00b204e9800998ecf8427e");
    d.update("abc", 3);
    EXPECT_EQ(d.hex(), "900150983cd24fb0d6963f7d28e17f72");
    d.update("abc", 3);  // hex() started the digest over
    EXPECT_EQ(d.hex(), "900150983cd24fb0d6963f7d28e17f72");
}

// Tiny blocks so that every write crosses block boundaries and the writer
// waits for the hashing thread; the digest must match the file's.
TEST(Md5, BackgroundDigestMatchesTheFileAcrossBlockBoundaries) {
    pelk::testing::TestHome home;
    const auto data = pattern(20011);
    const auto file = home.path("data.bin");
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const auto expected = md5_file(file, 4096);

    for (std::size_t step : {1u, 7u, 64u, 4093u, 20011u}) {
        BackgroundMd5 md5(16, 2);
        md5.update("stale bytes", 11);
        md5.reset();  // a download that starts over forgets what came before
        for (std::size_t at = 0; at < data.size(); at += step)
            md5.update(data.data() + at, std::min(step, data.size() - at));
        EXPECT_EQ(md5.hex(), expected) << "writes of " << step << " bytes";
        EXPECT_EQ(md5.hex(), "d41d8cd98f00b204e9800998ecf8427e") << "the digest starts over after hex()";
    }
}
