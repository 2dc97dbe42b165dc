#pragma once
// Where Google's endpoints are reached. PELKDRIVE_GOOGLE_ENDPOINT (for
// example "http://127.0.0.1:8765") replaces the scheme, host and port of
// every Google URL so that the Drive emulator can stand in for Google; the
// path and query stay as they are.
#include <string>
#include <string_view>

namespace pelk {

inline constexpr std::string_view GOOGLE_ENDPOINT_VARIABLE = "PELKDRIVE_GOOGLE_ENDPOINT";

// `url` with its scheme, host and port replaced when the variable is set.
std::string google_url(std::string_view url);

}  // namespace pelk
