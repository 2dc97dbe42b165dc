/*
 * Fixed names, Google MIME types, ignore patterns and sign-in scopes used as compile-time values.
 */
#pragma once
#include <array>
#include <string_view>

namespace pelk {

inline constexpr std::string_view APP_NAME = "Pelk Drive";
inline constexpr std::string_view APP_AUTHOR = "Pelk Labs";
inline constexpr std::string_view APP_VERSION = "4.0.0";
inline constexpr std::string_view GOOGLE_FOLDER_MIME = "application/vnd.google-apps.folder";
// The folder type begins with this prefix too, so a prefix test alone also matches folders.
inline constexpr std::string_view GOOGLE_NATIVE_PREFIX = "application/vnd.google-apps.";
inline constexpr std::string_view DEFAULT_REMOTE_FOLDER = "PelkDrive";

// The length is part of the type and must grow with the list. The first entry repeats PELK_FOLDER
// and has to stay equal to it.
inline constexpr std::array<std::string_view, 11> DEFAULT_IGNORES = {
    ".pelkdrive", ".git", "__pycache__", ".venv", "venv", "node_modules",
    "Thumbs.db", "desktop.ini", "*.tmp", "*.part", "~$*",
};

inline constexpr std::array<std::string_view, 4> SCOPES = {
    "openid",
    "https://www.googleapis.com/auth/userinfo.email",
    "https://www.googleapis.com/auth/userinfo.profile",
    "https://www.googleapis.com/auth/drive",
};

// The program's own folder at the top of the sync root (local trash lives in it).
inline constexpr std::string_view PELK_FOLDER = ".pelkdrive";

}  // namespace pelk
