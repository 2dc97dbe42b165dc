// The one-copy lock across processes, as Windows runs it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/single_instance.h"
#include "core/text.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace pelk;

namespace {

constexpr int CHILD_GOT_LOCK = 10;
constexpr int CHILD_REFUSED = 11;

// Runs this test program again, only the child case below, with the lock
// path and what to do in its environment; returns its exit code.
DWORD run_child(const fs::path& lock, const char* mode) {
    ::SetEnvironmentVariableW(L"PELK_CHILD_LOCK", lock.c_str());
    ::SetEnvironmentVariableW(L"PELK_CHILD_MODE", utf8_to_wide(mode).c_str());
    std::wstring exe(32768, L'\0');
    exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    std::wstring command = L"\"" + exe + L"\" --gtest_filter=SingleInstanceChild.*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 999;
    ::WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 999;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::SetEnvironmentVariableW(L"PELK_CHILD_LOCK", nullptr);
    return code;
}

}  // namespace

// Not a test of its own: the other process of the tests below.
TEST(SingleInstanceChild, TakesTheLock) {
    const wchar_t* lock = ::_wgetenv(L"PELK_CHILD_LOCK");
    if (!lock) GTEST_SKIP() << "only run as a child process";
    const std::string mode = std::getenv("PELK_CHILD_MODE") ? std::getenv("PELK_CHILD_MODE") : "";
    auto* instance = new SingleInstance(fs::path(lock));
    const bool got = instance->acquire();
    // "crash": ends at once with the lock held and nothing released.
    if (mode == "crash" && got) ::TerminateProcess(::GetCurrentProcess(), CHILD_GOT_LOCK);
    ::ExitProcess(got ? CHILD_GOT_LOCK : CHILD_REFUSED);
}

TEST_F(WindowsFolder, AnotherProcessIsRefusedWhileTheLockIsHeld) {
    const fs::path lock = dir / "pelk.lock";
    SingleInstance mine(lock);
    ASSERT_TRUE(mine.acquire());
    EXPECT_EQ(run_child(lock, "hold"), static_cast<DWORD>(CHILD_REFUSED));
    mine.release();
    EXPECT_EQ(run_child(lock, "hold"), static_cast<DWORD>(CHILD_GOT_LOCK));
}

TEST_F(WindowsFolder, ALockLeftByACrashedProcessIsFree) {
    const fs::path lock = dir / "pelk.lock";
    ASSERT_EQ(run_child(lock, "crash"), static_cast<DWORD>(CHILD_GOT_LOCK));
    ASSERT_TRUE(fs::exists(lock));
    SingleInstance mine(lock);
    EXPECT_TRUE(mine.acquire());
}

TEST_F(WindowsFolder, ThePidCanBeReadWhileTheLockIsHeld) {
    const fs::path lock = dir / "pelk.lock";
    SingleInstance mine(lock);
    ASSERT_TRUE(mine.acquire());
    // Another handle, as another process would read it.
    const std::string pid = std::to_string(::GetCurrentProcessId());
    EXPECT_EQ(read_file_bytes(lock), pid);
    // Windows refuses reads of bytes that another handle has locked (Wine
    // does not check reads): a reader's own lock on the PID shows the same.
    HANDLE reader = ::CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    EXPECT_TRUE(::LockFileEx(reader, LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(pid.size()), 0, &ov));
    ::UnlockFileEx(reader, 0, static_cast<DWORD>(pid.size()), 0, &ov);
    ::CloseHandle(reader);
    SingleInstance second(lock);
    EXPECT_FALSE(second.acquire());
}
