#pragma once
// Points libsecret at a session bus that does not exist for one test, so the
// Secret Service is certainly out of reach; the earlier address comes back.
#include <cstdlib>
#include <optional>
#include <string>

namespace pelk::testing {

class NoSecretService {
public:
    NoSecretService() {
        if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelk-test-bus", 1);
    }
    ~NoSecretService() {
        if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    NoSecretService(const NoSecretService&) = delete;
    NoSecretService& operator=(const NoSecretService&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace pelk::testing
