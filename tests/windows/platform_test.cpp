// DPAPI, the Run key, known folders and the change watcher, on Windows' own calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/secure_store.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "sync/file_watcher.h"
#include "system/autostart.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace pelk;

// Checks four Windows services through the program's own wrappers: encryption tied to the user,
// the autostart registry value, the known folders and file change events. The first three are
// called and judged at once. Watcher events arrive later through a callback, so Recorder stores
// them under a mutex and the tests poll it up to a time limit. A watcher has to be started before
// the change it is meant to see.
TEST(Dpapi, RoundTripsAndRefusesAWrongEntropyOrABrokenBlob) {
    DpapiUserProtector dpapi;
    // The explicit length carries the string past its embedded NUL, so the round trip also shows
    // that nothing on the way cuts the secret like a C string.
    const std::string secret = std::string("token \0 ção", 12);
    const std::string blob = dpapi.protect(secret, "pelk");
    EXPECT_EQ(blob.find("token"), std::string::npos);
    EXPECT_EQ(dpapi.unprotect(blob, "pelk"), secret);
    EXPECT_ANY_THROW(dpapi.unprotect(blob, "other"));
    EXPECT_ANY_THROW(dpapi.unprotect(blob.substr(0, 10), "pelk"));
    EXPECT_ANY_THROW(dpapi.unprotect("", "pelk"));
}

namespace {
std::wstring run_value() {
    wchar_t buf[4096];
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"PelkDrive",
                       RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return L"<none>";
    return buf;
}
}  // namespace

TEST(RunKey, RegistersQuotedWithMinimizedAndRemoves) {
    const fs::path exe = utf8_path("C:\\Programas\\Pelk ção\\pelkdrive.exe");
    set_autostart(true, exe);
    EXPECT_EQ(run_value(), L"\"C:\\Programas\\Pelk " + utf8_to_wide("ção") + L"\\pelkdrive.exe\" --minimized");
    set_autostart(false, exe);
    EXPECT_EQ(run_value(), L"<none>");
    EXPECT_NO_THROW(set_autostart(false, exe));
}

TEST(KnownFolders, AppDataAndLogFolderAreAbsolute) {
    EXPECT_TRUE(config_dir().is_absolute()) << path_utf8(config_dir());
    EXPECT_TRUE(log_dir().is_absolute()) << path_utf8(log_dir());
}

namespace {
struct Recorder {
    std::mutex m;
    std::vector<FileEvent> events;
    bool saw(FileEventKind kind, const fs::path& path) {
        std::lock_guard lock(m);
        // A path counts as source or as target, so a MOVED event is found from either end.
        for (const auto& e : events)
            if (e.kind == kind && (utf8_path(e.src_path) == path || utf8_path(e.dest_path) == path)) return true;
        return false;
    }
    bool wait_for(FileEventKind kind, const fs::path& path) {
        // 100 looks, 50 ms apart: gives up after about 5 seconds.
        for (int i = 0; i < 100; ++i) {
            if (saw(kind, path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A started watcher of `root` that records into this, given a moment to
    // set up its watch.
    std::unique_ptr<FileWatcher> watch(const fs::path& root) {
        // The callback keeps a bare pointer to this Recorder, which must outlive the watcher; the
        // tests declare rec first for that.
        auto watcher = make_file_watcher(root, [this](const FileEvent& e) {
            std::lock_guard lock(m);
            events.push_back(e);
        });
        watcher->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return watcher;
    }
};
}  // namespace

TEST_F(WindowsFolder, WatcherReportsChangesInNewFoldersWithWidePaths) {
    Recorder rec;
    auto watcher = rec.watch(dir);
    const fs::path folder = dir / utf8_path("Fotos ção");
    fs::create_directory(folder);
    EXPECT_TRUE(rec.wait_for(FileEventKind::CREATED, folder));
    const fs::path file = folder / utf8_path("ü.txt");
    save_file_atomically(file, "a");
    // The save may show as a new file or as a rename onto its name. The first wait uses up its 5
    // seconds before MOVED is tried, but recorded events stay, so nothing is missed.
    EXPECT_TRUE(rec.wait_for(FileEventKind::CREATED, file) || rec.wait_for(FileEventKind::MOVED, file));
    fs::remove(file);
    EXPECT_TRUE(rec.wait_for(FileEventKind::DELETED, file));
    watcher->stop();
    EXPECT_TRUE(watcher->wait(std::chrono::seconds(5)));
}

// A folder that was there before the watch began is watched below too: one
// ReadDirectoryChangesW over the whole tree. Wine does not report changes in
// subfolders that existed before the watch, so only real Windows runs it.
TEST_F(WindowsFolder, WatcherReportsChangesInFoldersThatExistedBefore) {
    if (running_under_wine()) GTEST_SKIP() << "Wine does not watch existing subfolders";
    const fs::path folder = dir / utf8_path("Antiga ção") / "funda";
    fs::create_directories(folder);
    Recorder rec;
    auto watcher = rec.watch(dir);
    const fs::path file = folder / utf8_path("ü.txt");
    save_file_atomically(file, "a");
    EXPECT_TRUE(rec.wait_for(FileEventKind::CREATED, file) || rec.wait_for(FileEventKind::MOVED, file));
    watcher->stop();
    EXPECT_TRUE(watcher->wait(std::chrono::seconds(5)));
}
