#pragma once
// Build settings of the distribution: fixed when the program is built.
#include <string_view>

#include "core/deployment_values.h"

namespace pelk {

// HTTPS base URL of the update service; empty means no update check runs.
inline constexpr std::string_view DISTRIBUTION_SERVER_URL = PELK_DISTRIBUTION_SERVER_URL_VALUE;
// 43 characters of base64url: the Ed25519 key that signs update manifests.
inline constexpr std::string_view DISTRIBUTION_UPDATE_PUBLIC_KEY = PELK_DISTRIBUTION_UPDATE_PUBLIC_KEY_VALUE;

}  // namespace pelk
