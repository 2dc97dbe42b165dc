#pragma once
// Where Google's endpoints are reached. PELKDRIVE_GOOGLE_ENDPOINT (for
// example "http://127.0.0.1:8765") replaces the scheme, host and port of
// every Google URL so that the Drive emulator can stand in for Google; the
// path and query stay as they are. Only a loopback address is honoured: the
// requests carry the refresh token and the client secret, which must never
// travel to another host (and in the clear) because of an environment value.
#include <string>
#include <string_view>

namespace pelk {

inline constexpr std::string_view GOOGLE_ENDPOINT_VARIABLE = "PELKDRIVE_GOOGLE_ENDPOINT";

// True for "http(s)://host[:port][/]" where host is localhost, an address in
// 127.0.0.0/8 or [::1].
bool is_loopback_endpoint(std::string_view endpoint);

// `url` with its scheme, host and port replaced when the variable holds a
// loopback endpoint. Any other value is ignored (Google's own address is
// used) with one warning in the log.
std::string google_url(std::string_view url);

}  // namespace pelk
