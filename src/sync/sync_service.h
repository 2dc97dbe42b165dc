#pragma once
// Automatic sync passes: one soon after each burst of changes below the sync
// root, and at the latest `interval_seconds` after the previous pass.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "core/cancel_token.h"
#include "sync/file_watcher.h"
#include "sync/sync_engine.h"

namespace pelk {

// What the service needs of an engine: one pass, and a cancel that may be
// called from any thread and makes the pass stop before its next path.
class SyncRunner {
public:
    virtual ~SyncRunner() = default;
    virtual SyncResult sync_once() = 0;
    virtual void cancel() = 0;
};

// An engine of the sync pass (SyncEngine), as the service uses it.
template <class Engine>
class EngineRunner final : public SyncRunner {
public:
    explicit EngineRunner(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
    SyncResult sync_once() override { return engine_->sync_once(); }
    void cancel() override { engine_->cancel(); }

private:
    std::unique_ptr<Engine> engine_;
};

// Wakes the service for every watcher notification except those about the
// program's own folder.
class _ChangeHandler {
public:
    explicit _ChangeHandler(std::function<void()> notify);
    void on_any_event(const FileEvent& event) const;

private:
    std::function<void()> notify_;
};

class SyncService {
public:
    // Called once per pass on the service's thread; returns a new, ready engine.
    using EngineFactory = std::function<std::unique_ptr<SyncRunner>()>;
    // The same, given the pass's cancel token: what the factory builds with it
    // (the sign-in, the Drive client, the engine) stops as soon as `stop` is
    // called, even while the engine is still being built.
    using PassFactory = std::function<std::unique_ptr<SyncRunner>(const CancelTokenPtr&)>;
    using ResultCallback = std::function<void(const SyncResult&)>;
    using ErrorCallback = std::function<void(const std::exception&)>;

    // The factory the window and the command line pass: `make_engine`
    // returns a new std::unique_ptr<SyncEngine> on each call (for automatic
    // passes, built with PassOrigin::AUTOMATIC).
    template <class MakeEngine>
    static EngineFactory engine_factory_for(MakeEngine make_engine) {
        using Engine = typename decltype(make_engine())::element_type;
        return [make_engine = std::move(make_engine)]() -> std::unique_ptr<SyncRunner> {
            auto engine = make_engine();
            if (!engine) return nullptr;
            return std::make_unique<EngineRunner<Engine>>(std::move(engine));
        };
    }

    static constexpr int MIN_INTERVAL_SECONDS = 5;
    static constexpr std::chrono::milliseconds SETTLE_DELAY{750};

    struct Options {
        // How long a wake waits for the rest of a burst before the pass.
        std::chrono::milliseconds settle_delay = SETTLE_DELAY;
        // Builds the watcher; the platform's by default.
        FileWatcherFactory watcher_factory;
    };

    // What the stored state of the sync tells the service
    // (stored_state_for in sync/service_options.h fills it from the database).
    struct StoredState {
        // True when records exist for the root. `start` then never creates a
        // missing root: it stands for an unmounted disk or a moved folder,
        // which the passes report; filling a new empty folder from Drive
        // would defeat that guard. Unset: a missing root is created.
        std::function<bool()> root_has_records;
        // True when the item at this absolute path is already as the records
        // hold it (or is ignored): a change there wakes no pass. Asked for
        // changes seen during a pass only once the pass has ended, so that a
        // pass's own downloads, renames and moves never start another pass,
        // while a user's edit made meanwhile still does. Unset: every change
        // wakes the service.
        std::function<bool(const std::string& absolute_path)> already_synced;
    };

    SyncService(PassFactory pass_factory, std::filesystem::path local_root, int interval_seconds,
                ResultCallback result_callback = {}, ErrorCallback error_callback = {});
    SyncService(PassFactory pass_factory, std::filesystem::path local_root, int interval_seconds,
                ResultCallback result_callback, ErrorCallback error_callback, Options options);
    SyncService(EngineFactory engine_factory, std::filesystem::path local_root, int interval_seconds,
                ResultCallback result_callback = {}, ErrorCallback error_callback = {});
    SyncService(EngineFactory engine_factory, std::filesystem::path local_root, int interval_seconds,
                ResultCallback result_callback, ErrorCallback error_callback, Options options);
    // Stops as `stop` does.
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Creates the root if missing (unless records exist for it; a root that
    // cannot be created throws PelkError with a Portuguese text) and starts the loop thread "pelk-sync",
    // which first sets up the watcher on the whole tree and then waits for
    // changes. Returns at once: watching a large tree takes a while and must
    // not hold up the caller; a pass asked for meanwhile runs once every
    // folder is watched. Does nothing while the loop is running. A watcher
    // that cannot start is logged and the passes then run on the interval.
    void start();
    // Ends the loop and waits for its thread: a waiting loop wakes at once,
    // the running pass's token is cancelled (the pass stops before its next
    // path, a transfer at its next piece, a retry wait at once) and its
    // result still reaches the callbacks before this returns. Waits at most
    // 3 s for the watcher.
    void stop();
    // Called before `start`.
    void use_stored_state(StoredState state);
    // Asks for a pass soon; returns at once; any thread.
    void trigger();

    bool is_running() const;
    // True once the watcher of the running loop is set up.
    bool is_watching() const;
    int interval_seconds() const { return interval_seconds_; }
    const std::filesystem::path& local_root() const { return local_root_; }
    // True while a wake is pending that the loop has not yet taken.
    bool wake_pending() const;

    struct Shared;

private:
    std::filesystem::path local_root_;
    int interval_seconds_;
    FileWatcherFactory watcher_factory_;
    std::function<bool()> root_has_records_;
    std::shared_ptr<Shared> shared_;
    std::thread loop_thread_;
    std::shared_ptr<bool> loop_done_;  // guarded by the shared mutex
};

}  // namespace pelk
