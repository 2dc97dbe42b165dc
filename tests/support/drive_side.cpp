#include "support/drive_side.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "core/constants.h"
#include "support/fake_drive.h"

#ifdef PELK_HAVE_EMULATOR
#include "drive/google_drive_client.h"
#include "support/emulator_client.h"
#include "support/emulator_fixture.h"
#endif

namespace pelk::testing {
namespace {

bool native(const RemoteEntry& e) { return !e.is_folder && e.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0; }

class FakeSide : public DriveSide {
public:
    explicit FakeSide(FakeDrive& d) : d_(d) {}
    DriveGateway& gateway() override { return d_; }
    // The fake serves every thread itself.
    std::shared_ptr<DriveGateway> new_gateway(CancelTokenPtr) override {
        return std::shared_ptr<DriveGateway>(&d_, [](auto*) {});
    }
    std::string add_folder(const std::string& n, const std::string& p) override { return d_.add_folder(n, p); }
    std::string add_file(const std::string& n, const std::string& p, const std::string& c) override {
        return d_.add_file(n, p, c);
    }
    std::string add_document(const std::string& n, const std::string& p, const std::string& m) override {
        return d_.add_document(n, p, m);
    }
    void set_content(const std::string& id, const std::string& c) override { d_.set_content(id, c); }
    void set_name(const std::string& id, const std::string& n) override { d_.set_name(id, n); }
    void set_parent(const std::string& id, const std::string& p) override { d_.set_parent(id, p); }
    void set_trashed(const std::string& id, bool t) override { d_.set_trashed(id, t); }
    bool is_trashed(const std::string& id) override { return d_.item(id).trashed; }
    std::map<std::string, std::string> tree(const std::string& root) override {
        auto out = d_.tree(root);
        for (const auto& [p, e] : d_.snapshot(root))
            if (native(e)) out[p] = "<document>";
        return out;
    }
    std::optional<std::string> id_at(const std::string& root, const std::string& path) override {
        return d_.id_at(root, path);
    }
    int transfers() override {
        auto c = d_.calls();
        return c["upload_file"] + c["update_file"] + c["download_file"];
    }

private:
    FakeDrive& d_;
};

#ifdef PELK_HAVE_EMULATOR

class EmulatorSide : public DriveSide {
public:
    EmulatorSide()
        : tokens_(std::make_shared<FixtureTokens>(fixture_)),
          engine_client_(tokens_, 1),
          other_device_(tokens_, 1),
          scratch_(std::filesystem::temp_directory_path() /
                   ("pelk-side-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(scratch_);
    }
    ~EmulatorSide() override {
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }
    DriveGateway& gateway() override { return engine_client_; }
    std::shared_ptr<DriveGateway> new_gateway(CancelTokenPtr cancel) override {
        GoogleDriveClientOptions options;
        options.cancel = std::move(cancel);
        return std::make_shared<GoogleDriveClient>(tokens_, 1, std::move(options));
    }
    std::string add_folder(const std::string& n, const std::string& p) override {
        return fixture_->add_folder(n, p);
    }
    std::string add_file(const std::string& n, const std::string& p, const std::string& c) override {
        return fixture_->add_file(n, c, p);
    }
    std::string add_document(const std::string& n, const std::string& p, const std::string& m) override {
        return fixture_->add_native(n, m, p);
    }
    void set_content(const std::string& id, const std::string& c) override {
        const auto file = scratch_ / "content";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c;
        }
        const auto meta = fixture_->file(id);
        other_device_.update_file(id, file, meta ? meta->value("name", "") : "");
    }
    void set_name(const std::string& id, const std::string& n) override { other_device_.rename_file(id, n); }
    void set_parent(const std::string& id, const std::string& p) override { other_device_.move_file(id, p); }
    void set_trashed(const std::string& id, bool t) override {
        if (t) other_device_.trash_file(id);
        else other_device_.restore_file(id);
    }
    bool is_trashed(const std::string& id) override {
        const auto meta = fixture_->file(id);
        return meta && meta->value("trashed", false);
    }
    std::map<std::string, std::string> tree(const std::string& root) override {
        std::map<std::string, std::string> out;
        for (const auto& [p, e] : other_device_.snapshot(root)) {
            if (e.is_folder) out[p] = "<folder>";
            else if (native(e)) out[p] = "<document>";
            else out[p] = fixture_->content(e.file_id).value_or("<unreadable>");
        }
        return out;
    }
    std::optional<std::string> id_at(const std::string& root, const std::string& path) override {
        auto snap = other_device_.snapshot(root);
        auto it = snap.find(path);
        if (it == snap.end()) return std::nullopt;
        return it->second.file_id;
    }
    ::drive_emulator::DriveEmulator* emulator() override { return &fixture_.emulator(); }
    int transfers() override {
        int n = 0;
        for (const auto& r : fixture_->requests())
            if (r.path.find("/upload/") == 0 || r.query.find("alt=media") != std::string::npos ||
                r.path.find("/export") != std::string::npos)
                ++n;
        return n;
    }

private:
    EmulatorFixture fixture_;
    std::shared_ptr<FixtureTokens> tokens_;
    GoogleDriveClient engine_client_;
    GoogleDriveClient other_device_;
    std::filesystem::path scratch_;
};

#endif

}  // namespace

std::unique_ptr<DriveSide> make_fake_side(FakeDrive& drive) { return std::make_unique<FakeSide>(drive); }

#ifdef PELK_HAVE_EMULATOR
std::unique_ptr<DriveSide> make_emulator_side() { return std::make_unique<EmulatorSide>(); }
#endif

}  // namespace pelk::testing
