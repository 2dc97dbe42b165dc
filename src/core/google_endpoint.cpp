#include "core/google_endpoint.h"

#include <cstdlib>

namespace pelk {

std::string google_url(std::string_view url) {
    const char* value = std::getenv(std::string(GOOGLE_ENDPOINT_VARIABLE).c_str());
    if (!value || !*value) return std::string(url);
    std::string endpoint(value);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto path_start = url.find('/', scheme_end + 3);
    return endpoint + std::string(path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start));
}

}  // namespace pelk
