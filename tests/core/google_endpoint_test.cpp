// PELKDRIVE_GOOGLE_ENDPOINT is honoured only for loopback addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "core/google_endpoint.h"
#include "core/logging.h"

namespace pelk {
namespace {

// Sets the variable for one test and puts the earlier value back.
class EndpointVariable {
public:
    explicit EndpointVariable(const char* value) {
        if (const char* v = std::getenv("PELKDRIVE_GOOGLE_ENDPOINT")) saved_ = v;
        ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", value, 1);
    }
    ~EndpointVariable() {
        if (saved_) ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", saved_->c_str(), 1);
        else ::unsetenv("PELKDRIVE_GOOGLE_ENDPOINT");
    }

private:
    std::optional<std::string> saved_;
};

TEST(GoogleEndpoint, OnlyLoopbackAddressesReplaceGooglesHosts) {
    const std::string token_uri = "https://oauth2.googleapis.com/token";
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765/token"},
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8765/token"},
        {"http://127.45.3.9", "http://127.45.3.9/token"},
        {"https://localhost:9443", "https://localhost:9443/token"},
        {"http://LOCALHOST:80", "http://LOCALHOST:80/token"},
        {"http://[::1]:8765", "http://[::1]:8765/token"},
        // Everything else keeps Google's own address.
        {"http://evil.example.com:8765", "https://oauth2.googleapis.com/token"},
        {"http://10.0.0.5:8765", "https://oauth2.googleapis.com/token"},
        {"http://128.0.0.1", "https://oauth2.googleapis.com/token"},
        {"http://127.0.0.1.evil.example", "https://oauth2.googleapis.com/token"},
        {"http://localhost.evil.example", "https://oauth2.googleapis.com/token"},
        {"http://user:senha@127.0.0.1:8765", "https://oauth2.googleapis.com/token"},
        {"http://127.0.0.1@evil.example", "https://oauth2.googleapis.com/token"},
        {"http://127.0.0.1:8765/prefixo", "https://oauth2.googleapis.com/token"},
        {"http://127.0.0.1:99999", "https://oauth2.googleapis.com/token"},
        {"http://[::2]:8765", "https://oauth2.googleapis.com/token"},
        {"ftp://127.0.0.1", "https://oauth2.googleapis.com/token"},
        {"127.0.0.1:8765", "https://oauth2.googleapis.com/token"},
    };
    for (const auto& c : cases) {
        EndpointVariable variable(c.value);
        EXPECT_EQ(google_url(token_uri), c.expected) << c.value;
    }
}

TEST(GoogleEndpoint, AnIgnoredValueIsWarnedAboutOnceWithoutRepeatingIt) {
    std::ostringstream seen;
    auto logger = get_logger("core.endpoint");
    auto capture = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
    logger->sinks().push_back(capture);
    {
        EndpointVariable variable("http://conta:segredo@servidor.example:8765");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(google_url("https://www.googleapis.com"), "https://www.googleapis.com");
    }
    logger->sinks().pop_back();
    const std::string text = seen.str();
    std::size_t warnings = 0;
    for (auto at = text.find("PELKDRIVE_GOOGLE_ENDPOINT ignorado"); at != std::string::npos;
         at = text.find("PELKDRIVE_GOOGLE_ENDPOINT ignorado", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << text;
    EXPECT_EQ(text.find("segredo"), std::string::npos);
}

}  // namespace
}  // namespace pelk
