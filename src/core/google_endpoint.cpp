/*
 * Redirects a URL to a local server when an environment variable asks for it. google_url reads the
 * variable on each call, lets is_loopback_endpoint judge it, then puts it in front of the URL's
 * path; a refused value goes to warn_ignored_once and the URL comes back unchanged. The check
 * works on the text alone, with no name lookup, so a host name other than localhost is refused
 * even if it resolves to 127.0.0.1.
 */
#include "core/google_endpoint.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "core/logging.h"

namespace pelk {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Four decimal parts from 0 to 255, the first 127.
bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        // An empty part comes from doubled or trailing dots, so "127..0.1" ends here.
        if (part.empty() || part.size() > 3) return false;
        int value = -1;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || ptr != part.data() + part.size() || value > 255) return false;
        if (parts == 0 && value != 127) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character it can't use, so the pointer check is what refuses
    // "80x". The range check is still needed after the length limit: 65536 has five digits too.
    return ec == std::errc() && ptr == port.data() + port.size() && value > 0 && value <= 65535;
}

void warn_ignored_once(const std::string& value) {
    // Only the latest refused value is remembered, so one that changes and later changes back is
    // reported again.
    static std::mutex mutex;
    static std::string warned;
    std::lock_guard lock(mutex);
    if (warned == value) return;
    warned = value;
    // The value itself is not logged: it may carry a user name and password.
    get_logger("core.endpoint")
        ->warn("{} ignorado: só endereços locais (127.0.0.1, ::1, localhost) são aceitos; usando os endereços do "
               "Google",
               GOOGLE_ENDPOINT_VARIABLE);
}

}  // namespace

bool is_loopback_endpoint(std::string_view endpoint) {
    std::string_view rest;
    if (endpoint.size() > 7 && iequals(endpoint.substr(0, 7), "http://")) rest = endpoint.substr(7);
    else if (endpoint.size() > 8 && iequals(endpoint.substr(0, 8), "https://")) rest = endpoint.substr(8);
    else return false;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Nothing but the host and port: no user part, no path, query or fragment.
    if (rest.find_first_of("/?#@\\") != std::string_view::npos) return false;
    std::string_view host = rest;
    std::string_view port;
    // Brackets come first because the address has colons of its own: "[::1]:8080" splits at the
    // ']' into "[::1]" and ":8080". The address is compared as text, so longer spellings of ::1
    // are refused.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (!is_port(port)) return false;
        }
        return host == "[::1]";
    }
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (!is_port(port)) return false;
    }
    return iequals(host, "localhost") || is_loopback_ipv4(host);
}

std::string google_url(std::string_view url) {
    const char* value = std::getenv(std::string(GOOGLE_ENDPOINT_VARIABLE).c_str());
    if (!value || !*value) return std::string(url);
    std::string endpoint(value);
    if (!is_loopback_endpoint(endpoint)) {
        warn_ignored_once(endpoint);
        return std::string(url);
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto path_start = url.find('/', scheme_end + 3);
    return endpoint + std::string(path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start));
}

}  // namespace pelk
