#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "support/test_home.h"

using namespace pelk;
namespace fs = std::filesystem;

// Names arrive from Drive as UTF-8 and go back to it as UTF-8; the file on
// disk must carry the same characters (on Windows a plain std::string would
// be read in the ANSI code page).
TEST(Files, Utf8NamesSurviveTheTripThroughTheDisk) {
    pelk::testing::TestHome home;
    const std::string relative = "Relatórios/Orçamento 2025 ✓.txt";
    const fs::path file = home.root() / utf8_path(relative);
    fs::create_directories(file.parent_path());
    std::FILE* out = open_file(file, "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("abc", out);
    EXPECT_TRUE(flush_to_disk(out));
    EXPECT_TRUE(truncate_file(out));
    std::fputs("xy", out);
    std::fclose(out);

    EXPECT_EQ(generic_path_utf8(file.lexically_relative(home.root())), relative);
    bool found = false;
    for (const auto& entry : fs::directory_iterator(home.root() / utf8_path("Relatórios")))
        found = found || path_utf8(entry.path().filename()) == "Orçamento 2025 ✓.txt";
    EXPECT_TRUE(found);
    EXPECT_EQ(fs::file_size(file), 2u);  // emptied, then written again

    std::FILE* in = open_file(file, "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(seek_file(in, 1));
    EXPECT_EQ(std::fgetc(in), 'y');
    std::fclose(in);
}

TEST(Files, FileTimesAreNanosecondsSinceTheUnixEpoch) {
    pelk::testing::TestHome home;
    const fs::path file = home.path("t.txt");
    std::FILE* out = open_file(file, "wb");
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto written = file_time_ns(fs::last_write_time(file));
    EXPECT_LT(std::llabs(now_ns - written), 60LL * 1000000000LL);
}

// The swap that puts Drive's version in place: the file that stood there is
// kept at the other name, whatever it held at that moment, and a name that
// is gone fails without touching the other.
TEST(Files, ExchangeSwapsTwoFilesAndFailsOnAMissingOne) {
    pelk::testing::TestHome home;
    const fs::path a = home.root() / "staged", b = home.root() / "nota.txt";
    save_file_atomically(a, "Drive");
    save_file_atomically(b, "salvo agora");
    std::error_code ec;
    ASSERT_TRUE(exchange_files(a, b, ec)) << ec.message();
    EXPECT_EQ(read_file_bytes(b), "Drive");
    EXPECT_EQ(read_file_bytes(a), "salvo agora");

    fs::remove(b);
    EXPECT_FALSE(exchange_files(a, b, ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(read_file_bytes(a), "salvo agora");
    EXPECT_FALSE(fs::exists(b));
}

// Free names are looked for in one folder: where that "folder" is a file, no
// name can ever be free, and the move fails at once instead of trying on.
TEST(Files, NoFreeNameIsLookedForBelowAFile) {
    pelk::testing::TestHome home;
    const fs::path from = home.root() / "staged", file = home.root() / "B.txt";
    save_file_atomically(from, "conteúdo");
    save_file_atomically(file, "um arquivo");
    int asked = 0;
    auto below_file = [&](int n) {
        ++asked;
        return file / ("c (" + std::to_string(n) + ")");
    };
    EXPECT_THROW(move_to_free_name(from, below_file), fs::filesystem_error);
    EXPECT_THROW(copy_to_free_name(from, below_file), fs::filesystem_error);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(read_file_bytes(from), "conteúdo");

    // A taken name is still passed over.
    save_file_atomically(home.root() / "c (1)", "ocupado");
    EXPECT_EQ(move_to_free_name(from, [&](int n) { return home.root() / ("c (" + std::to_string(n) + ")"); }),
              home.root() / "c (2)");
}
