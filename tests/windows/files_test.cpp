// Saves, reads and renames while other handles hold the file, as Windows
// programs (our window and command line together, a virus scanner) do.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace pelk;

TEST_F(WindowsFolder, SaveReplacesAFileThatOurOwnReaderHoldsOpen) {
    // Needs the rename with POSIX semantics of Windows 10 1809 and later;
    // Wine 8 refuses to replace any open target.
    if (running_under_wine()) GTEST_SKIP() << "Wine cannot replace an open file";
    const fs::path target = dir / "config.json";
    save_file_atomically(target, "old");
    std::FILE* reader = open_file(target, "rb");
    ASSERT_NE(reader, nullptr);
    EXPECT_NO_THROW(save_file_atomically(target, "new"));
    char buf[8] = {};
    // The reader keeps the file it opened.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, reader), 3u);
    EXPECT_EQ(std::string(buf, 3), "old");
    std::fclose(reader);
    EXPECT_EQ(read_file_bytes(target), "new");
}

TEST_F(WindowsFolder, SaveWaitsOutAForeignReaderThatSharesNoDelete) {
    const fs::path target = dir / "token.json";
    save_file_atomically(target, "old");
    // How another program (or _wfopen) opens a file: no delete sharing.
    HANDLE h = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread closer([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(h);
    });
    EXPECT_NO_THROW(save_file_atomically(target, "new"));
    closer.join();
    EXPECT_EQ(read_file_bytes(target), "new");
}

TEST_F(WindowsFolder, SaveBlockedForGoodFailsAndKeepsTheOldFile) {
    const fs::path target = dir / "held.json";
    save_file_atomically(target, "old");
    HANDLE h = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_THROW(save_file_atomically(target, "new"), fs::filesystem_error);
    ::CloseHandle(h);
    EXPECT_EQ(read_file_bytes(target), "old");
}

TEST_F(WindowsFolder, WidePathsRoundTrip) {
    const fs::path folder = dir / utf8_path("Relatórios 名前 ção");
    const fs::path file = folder / utf8_path("ação – ü.txt");
    save_file_atomically(file, "conteúdo");
    EXPECT_EQ(read_file_bytes(file), "conteúdo");
    EXPECT_EQ(path_utf8(file.filename()), "ação – ü.txt");
    std::error_code ec;
    EXPECT_TRUE(rename_no_replace(file, folder / utf8_path("ñ.txt"), ec)) << ec.message();
    EXPECT_TRUE(fs::exists(folder / utf8_path("ñ.txt")));
}

TEST_F(WindowsFolder, OpenFileModesKeepTheirMeaning) {
    const fs::path file = dir / "modes.txt";
    EXPECT_EQ(open_file(file, "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::FILE* f = open_file(file, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("ab", f);
    std::fclose(f);
    f = open_file(file, "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("cd", f);
    std::fclose(f);
    EXPECT_EQ(read_file_bytes(file), "abcd");
    f = open_file(file, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(read_file_bytes(file), "");
}

// Drive's version takes a file's place by a swap: the file that stood there
// is kept at the staged name (ReplaceFileW, then its backup renamed).
TEST_F(WindowsFolder, ExchangeSwapsTwoFilesAndFailsOnAMissingOne) {
    const fs::path a = dir / "staged", b = dir / utf8_path("nota ção.txt");
    save_file_atomically(a, "Drive");
    save_file_atomically(b, "salvo agora");
    std::error_code ec;
    ASSERT_TRUE(exchange_files(a, b, ec)) << ec.message();
    EXPECT_EQ(read_file_bytes(b), "Drive");
    EXPECT_EQ(read_file_bytes(a), "salvo agora");
    fs::remove(b);
    EXPECT_FALSE(exchange_files(a, b, ec));
    EXPECT_EQ(read_file_bytes(a), "salvo agora");
    EXPECT_FALSE(fs::exists(b));
}
