#pragma once
// The Drive side of a sync scenario, as another device would change it, and
// the gateway the engine under test uses. Two kinds: the in-memory FakeDrive,
// and the real GoogleDriveClient against the in-process emulator.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel_token.h"
#include "drive/drive_gateway.h"

namespace drive_emulator {
class DriveEmulator;
}

namespace pelk::testing {

class DriveSide {
public:
    virtual ~DriveSide() = default;
    // What the engine talks to.
    virtual DriveGateway& gateway() = 0;
    // One more client of the same Drive, for a transfer worker of the engine;
    // `cancel` stops its requests in flight (the fake has none to stop).
    virtual std::shared_ptr<DriveGateway> new_gateway(CancelTokenPtr cancel = nullptr) = 0;
    virtual std::string add_folder(const std::string& name, const std::string& parent_id) = 0;
    virtual std::string add_file(const std::string& name, const std::string& parent_id,
                                 const std::string& content) = 0;
    virtual std::string add_document(const std::string& name, const std::string& parent_id,
                                     const std::string& mime) = 0;
    virtual void set_content(const std::string& id, const std::string& content) = 0;
    virtual void set_name(const std::string& id, const std::string& name) = 0;
    virtual void set_parent(const std::string& id, const std::string& parent_id) = 0;
    virtual void set_trashed(const std::string& id, bool trashed) = 0;
    virtual bool is_trashed(const std::string& id) = 0;
    // Path -> content below a folder; folders as "<folder>", Google documents as "<document>".
    virtual std::map<std::string, std::string> tree(const std::string& root_id) = 0;
    virtual std::optional<std::string> id_at(const std::string& root_id, const std::string& path) = 0;
    // Upload and download requests made so far.
    virtual int transfers() = 0;
    // The emulator behind this side, for fault injection; none for the fake.
    virtual ::drive_emulator::DriveEmulator* emulator() { return nullptr; }
};

class FakeDrive;
// Backed by an in-memory fake (the gateway is the fake itself).
std::unique_ptr<DriveSide> make_fake_side(FakeDrive& drive);
#ifdef PELK_HAVE_EMULATOR
// Backed by an emulator started for this side, reached by GoogleDriveClient.
std::unique_ptr<DriveSide> make_emulator_side();
#endif

}  // namespace pelk::testing
