#pragma once
// A fresh folder per test under the system's temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include <windows.h>

// True under Wine, which exports wine_get_version from its ntdll.
inline bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WindowsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("pelk-test-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};
