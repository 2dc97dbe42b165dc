#pragma once
// A GoogleDriveClient on the in-process emulator, for tests of the parts
// that talk to Drive through the real client.
#include <memory>

#include "drive/google_drive_client.h"
#include "support/emulator_fixture.h"

namespace pelk::testing {

// The fixture's access token; Drive never refuses it within a test.
class FixtureTokens : public AccessTokenSource {
public:
    explicit FixtureTokens(EmulatorFixture& fixture) : fixture_(fixture) {}
    std::string access_token() override { return fixture_.access_token(); }
    void refresh() override {}

private:
    EmulatorFixture& fixture_;
};

inline std::unique_ptr<GoogleDriveClient> emulator_client(EmulatorFixture& fixture, int chunk_size_mb = 1) {
    return std::make_unique<GoogleDriveClient>(std::make_shared<FixtureTokens>(fixture), chunk_size_mb);
}

}  // namespace pelk::testing
