/*
 * Takes the two file locks of a sync pass, each through the same polling loop, and leaves in each
 * a short JSON text saying who holds it. lock_database and lock_root create a FileLock owned by
 * the PassLock and hand it to _take, which ends with the lock held, a cancel, or an exception when
 * waiting is off. Both calls share the cancel token and the announced_ flag.
 */
#include "sync/pass_lock.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/files.h"
#include "core/logging.h"

namespace fs = std::filesystem;

namespace pelk {
namespace {

constexpr auto POLL = std::chrono::milliseconds(200);

// read_holder reads these same keys back in the other program, so both must change together.
std::string holder_of(PassOrigin origin) {
    nlohmann::ordered_json j{{"program", program_name()},
                             {"pid", process_id()},
                             {"origin", origin == PassOrigin::AUTOMATIC ? "automatic" : "manual"}};
    return j.dump();
}

struct Holder {
    std::string program;
    long pid = 0;
    bool automatic = false;
};

// Text that is empty, cut short or not a JSON object gives the defaults, not an exception; a
// missing origin counts as manual.
Holder read_holder(const FileLock& lock) {
    Holder h;
    const auto j = nlohmann::json::parse(lock.holder_text(), nullptr, false);
    if (!j.is_object()) return h;
    if (j.contains("program") && j["program"].is_string()) h.program = j["program"].get<std::string>();
    if (j.contains("pid") && j["pid"].is_number_integer()) h.pid = j["pid"].get<long>();
    h.automatic = j.contains("origin") && j["origin"] == "automatic";
    return h;
}

}  // namespace

fs::path database_lock_file(const fs::path& database_path) {
    fs::path p = database_path;
    // Appends to the file name, so "a/x.db" gives "a/x.db.lock" and each database in a folder has
    // its own lock.
    p += ".lock";
    return p;
}

fs::path root_lock_file(const fs::path& root) { return root / utf8_path(PELK_FOLDER) / "sync.lock"; }

// The token is held by reference and must outlive this object.
PassLock::PassLock(PassOrigin origin, bool wait, const CancelToken& cancelled, StatusCallback status)
    : origin_(origin), wait_(wait), cancelled_(cancelled), status_(std::move(status)) {}

bool PassLock::_take(FileLock& lock) {
    const std::string me = holder_of(origin_);
    for (;;) {
        // Checked before the first try, so a pass already cancelled takes no lock.
        if (cancelled_.cancelled()) return false;
        if (lock.try_lock(me)) return true;
        const Holder holder = read_holder(lock);
        if (!wait_) {
            std::string who = holder.program.empty() ? "outro programa" : holder.program;
            if (holder.pid > 0) who += ", processo " + std::to_string(holder.pid);
            throw SyncBusyElsewhere("Outra sincronização desta pasta já está em andamento (" + who +
                                    "). Tente de novo quando ela terminar.");
        }
        // The flag spans both locks: a wait on the database's and then on the root's gives one
        // status message.
        if (!announced_) {
            announced_ = true;
            if (status_) status_(holder.automatic ? MSG_WAIT_AUTOMATIC : MSG_WAIT_MANUAL);
        }
        if (cancelled_.wait_for(POLL)) return false;
    }
}

bool PassLock::lock_database(const fs::path& database_path) {
    database_ = std::make_unique<FileLock>(database_lock_file(database_path));
    return _take(*database_);
}

bool PassLock::lock_root(const fs::path& root) {
    root_ = std::make_unique<FileLock>(root_lock_file(root));
    try {
        return _take(*root_);
    } catch (const SyncBusyElsewhere&) {
        // SyncBusyElsewhere is itself a PelkError; without this handler the next one would turn a
        // busy folder into success.
        throw;
    } catch (const PelkError& e) {
        // Some network shares refuse locks; the database's lock still keeps
        // this user's programs apart.
        get_logger("sync.engine")->warn("{} A sincronização segue sem a trava da pasta.", e.what());
        return true;
    }
}

void PassLock::leave_root(const fs::path& root) {
    // The lock is let go before its file is removed, as Windows can refuse to delete a file that
    // is open.
    root_.reset();
    std::error_code ignored;
    fs::remove(root_lock_file(root), ignored);
    fs::remove(root_lock_file(root).parent_path(), ignored);  // only when empty
}

}  // namespace pelk
