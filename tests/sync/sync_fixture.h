#pragma once
// Scenario fixture of the sync engine: a temporary home with a sync root, a
// state database and a Drive side. Either side is edited through small
// helpers, passes run, and whole states are compared: the local tree, the
// Drive tree and the records.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "database.h"
#include "support/drive_side.h"
#include "support/fake_drive.h"
#include "support/test_home.h"
#include "sync/sync_engine.h"

namespace pelk::testing {

namespace fs = std::filesystem;

inline const std::string FOLDER = "<folder>";

// Conflict and trash names carry the time; tests compare them as STAMP.
inline std::string normalise(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})");
    static const std::regex trash(R"((^|lixeira/)\d{8}-\d{6})");
    return std::regex_replace(std::regex_replace(text, stamp, "STAMP"), trash, "$1STAMP");
}

inline std::map<std::string, std::string> normalise(const std::map<std::string, std::string>& tree) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : tree) out[normalise(k)] = v;
    return out;
}

// Path -> content (FOLDER for folders) of everything below `dir`.
inline std::map<std::string, std::string> read_tree(const fs::path& dir, bool skip_own_folder = true) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        if (skip_own_folder && (rel == ".pelkdrive" || rel.rfind(".pelkdrive/", 0) == 0)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) {
            out[rel] = "<link>";
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory() && !it->is_regular_file()) {
            out[rel] = "<special>";  // a FIFO, socket or device: never opened
            continue;
        }
        out[rel] = it->is_directory() ? FOLDER : read_file(it->path());
    }
    return out;
}

// Lets this thread be refused a folder as any user would, also when tests
// run as root.
class WithoutDacOverride {
public:
    WithoutDacOverride() {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &h, saved_) != 0) return;
        __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
        d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ok_ = syscall(SYS_capset, &h, d) == 0;
    }
    ~WithoutDacOverride() {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        if (ok_) syscall(SYS_capset, &h, saved_);
    }

private:
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

enum class Backend { FAKE, EMULATOR };

inline std::string to_string(Backend b) { return b == Backend::FAKE ? "fake" : "emulator"; }

class SyncFixture {
public:
    explicit SyncFixture(Backend backend = Backend::FAKE) {
        root = home.path("home/Sync");
        fs::create_directories(root);
        config.local_root = root.string();
        config.remote_folder_name = "PelkDrive";
        db = std::make_unique<Database>(home.path("state/pelk_drive.db"));
#ifdef PELK_HAVE_EMULATOR
        if (backend == Backend::EMULATOR) side_owner = make_emulator_side();
#endif
        (void)backend;
        if (!side_owner) side_owner = make_fake_side(drive);
        side = side_owner.get();
        drive_root = side->gateway().ensure_root_folder("", "PelkDrive", false);
    }

    // ---- passes ----
    SyncResult pass(PassOrigin origin = PassOrigin::MANUAL) {
        AppConfig c = config;
        c.max_workers = workers;
        SyncEngine engine(c, *db, side->gateway(), [this](const std::string& s) { record_status(s); }, nullptr,
                          origin);
        engine.set_local_case_folding(case_folding);
        engine.set_transfer_drives([this] { return side->new_gateway(); });
        return engine.sync_once();
    }
    void record_status(const std::string& s) {
        std::lock_guard lock(status_mutex);
        statuses.push_back(s);
    }

    // ---- local side ----
    void write(const std::string& rel, const std::string& content) { write_file(root / rel, content); }
    std::string read(const std::string& rel) const { return read_file(root / rel); }
    void mkdir(const std::string& rel) { fs::create_directories(root / rel); }
    void remove(const std::string& rel) { fs::remove_all(root / rel); }
    void rename(const std::string& from, const std::string& to) { fs::rename(root / from, root / to); }
    std::map<std::string, std::string> local_tree() const { return normalise(read_tree(root)); }
    std::map<std::string, std::string> local_trash() const {
        return normalise(read_tree(root / ".pelkdrive" / "lixeira", false));
    }

    // ---- Drive side (paths below the synced folder) ----
    std::string drive_id(const std::string& path) const {
        auto id = side->id_at(drive_root, path);
        if (!id) throw std::runtime_error("nothing on Drive at " + path);
        return *id;
    }
    std::string drive_parent(const std::string& path) const {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? drive_root : drive_id(path.substr(0, slash));
    }
    static std::string drive_name(const std::string& path) {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::string drive_put(const std::string& path, const std::string& content) {
        if (auto id = side->id_at(drive_root, path)) {
            side->set_content(*id, content);
            return *id;
        }
        return side->add_file(drive_name(path), drive_parent(path), content);
    }
    std::string drive_mkdir(const std::string& path) { return side->add_folder(drive_name(path), drive_parent(path)); }
    std::string drive_document(const std::string& path,
                               const std::string& mime = "application/vnd.google-apps.document") {
        return side->add_document(drive_name(path), drive_parent(path), mime);
    }
    void drive_trash(const std::string& path) { side->set_trashed(drive_id(path), true); }
    void drive_rename(const std::string& path, const std::string& name) { side->set_name(drive_id(path), name); }
    std::map<std::string, std::string> drive_tree() const { return normalise(side->tree(drive_root)); }

    // ---- activities: "kind|path|message", oldest first, after `mark` ----
    std::int64_t activity_mark() const {
        auto rows = db->list_activities(1);
        return rows.empty() ? 0 : rows.front().id;
    }
    std::vector<std::string> activities_since(std::int64_t mark) const {
        std::vector<std::string> out;
        auto rows = db->list_activities(2000);
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if (it->id > mark) out.push_back(normalise(it->kind + "|" + it->path + "|" + it->message));
        return out;
    }

    // ---- records ----
    std::set<std::string> record_paths() const {
        std::set<std::string> out;
        for (const auto& [p, _] : db->list_records()) out.insert(normalise(p));
        return out;
    }
    // Every record of a path present on both sides names the Drive item there
    // and the local content's checksum.
    void expect_records_consistent() const {
        auto snap = side->gateway().snapshot(drive_root);
        for (const auto& [path, rec] : db->list_records()) {
            auto r = snap.find(path);
            const fs::path local = root / path;
            if (r == snap.end() || !fs::exists(local)) continue;
            EXPECT_EQ(rec.drive_file_id.value_or(""), r->second.file_id) << path;
            EXPECT_EQ(rec.is_folder, r->second.is_folder) << path;
            if (!rec.is_folder) {
                EXPECT_EQ(rec.local_md5.value_or(""), md5_text(read_file(local))) << path;
            }
        }
    }

    TestHome home;
    fs::path root;
    AppConfig config;
    // None: the engine finds it out from the root; true: the local side is
    // treated as a file system that folds letter case.
    std::optional<bool> case_folding;
    int workers = 1;  // transfers at once in pass()
    std::unique_ptr<Database> db;
    FakeDrive drive;  // the Drive of the fake backend; fake-only tests reach it directly
    std::unique_ptr<DriveSide> side_owner;
    DriveSide* side = nullptr;
    std::string drive_root;
    std::mutex status_mutex;
    std::vector<std::string> statuses;
};

}  // namespace pelk::testing
