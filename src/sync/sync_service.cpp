#include "sync/sync_service.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/system_text.h"
#include "sync/service_log.h"

namespace pelk {

namespace {

// True when one "/"-separated component of the path is the program's own
// folder. Matching whole components keeps a user's "notas.pelkdrive.txt"
// waking the service.
bool inside_own_folder(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part == PELK_FOLDER) return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// Named from the starting side, so the name is in place when `start` returns.
void name_thread(std::thread& thread) {
#if defined(__linux__)
    ::pthread_setname_np(thread.native_handle(), "pelk-sync");
#else
    (void)thread;
#endif
}

}  // namespace

_ChangeHandler::_ChangeHandler(std::function<void()> notify) : notify_(std::move(notify)) {}

void _ChangeHandler::on_any_event(const FileEvent& event) const {
    if (inside_own_folder(event.src_path)) return;
    if (notify_) notify_();
}

// State shared by the service object, its loop thread and the watcher's
// handler; it lives as long as the longest of them, since a watcher thread
// that does not end in time finishes on its own.
struct SyncService::Shared {
    PassFactory engine_factory;
    ResultCallback result_callback;
    ErrorCallback error_callback;
    std::chrono::seconds interval;
    std::chrono::milliseconds settle_delay;

    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool wake = false;
    unsigned generation = 0;  // each start begins a new one; older loops end
    std::vector<std::shared_ptr<SyncRunner>> running;
    CancelTokenPtr pass_token;  // of the pass being built or run
    std::unique_ptr<FileWatcher> watcher;  // of the current loop, once set up
    std::function<bool(const std::string&)> already_synced;
    bool pass_running = false;
    std::vector<FileEvent> seen_during_pass;  // asked about once the pass has ended
    bool many_during_pass = false;            // too many to keep: one more pass follows

    static constexpr std::size_t MAX_KEPT_EVENTS = 10000;

    // Whether the change needs a pass: not when every path it names is
    // already as the records hold it.
    bool needs_pass(const FileEvent& event) const {
        if (!already_synced || event.kind == FileEventKind::OVERFLOW) return true;
        try {
            if (!already_synced(event.src_path)) return true;
            return !event.dest_path.empty() && !already_synced(event.dest_path);
        } catch (const std::exception&) {
            return true;  // in doubt, look
        }
    }

    void on_change(const FileEvent& event) {
        {
            std::lock_guard lock(mutex);
            if (pass_running) {
                if (seen_during_pass.size() < MAX_KEPT_EVENTS) seen_during_pass.push_back(event);
                else many_during_pass = true;
                return;
            }
        }
        if (needs_pass(event)) trigger();
    }

    void pass_began() {
        std::lock_guard lock(mutex);
        pass_running = true;
    }

    void pass_ended() {
        std::vector<FileEvent> seen;
        bool many;
        {
            std::lock_guard lock(mutex);
            pass_running = false;
            seen.swap(seen_during_pass);
            many = std::exchange(many_during_pass, false);
        }
        if (many || std::any_of(seen.begin(), seen.end(), [&](const FileEvent& e) { return needs_pass(e); }))
            trigger();
    }

    void trigger() {
        std::lock_guard lock(mutex);
        wake = true;
        cv.notify_all();
    }

    // Logs the failure of a pass with its trace and hands it to the window.
    void report_error(const std::exception_ptr& failure) {
        log_exception(*service_log(), "Sincronização automática falhou", failure);
        if (!error_callback) return;
        try {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                error_callback(error);
            } catch (...) {
                error_callback(PelkError("Falha desconhecida na sincronização automática."));
            }
        } catch (...) {
            log_exception(*service_log(), "Falha ao informar o erro da sincronização automática");
        }
    }

    void run_pass(unsigned my_generation) {
        std::shared_ptr<SyncRunner> engine;
        const CancelTokenPtr token = make_cancel_token();
        {
            std::lock_guard lock(mutex);
            if (stop || generation != my_generation) return;
            pass_token = token;
        }
        try {
            engine = engine_factory ? std::shared_ptr<SyncRunner>(engine_factory(token)) : nullptr;
            if (!engine) throw std::logic_error("engine_factory returned no engine");
            {
                // A stop that came while the engine was being built must not
                // be followed by a pass: the window may already be changing
                // the folder.
                std::lock_guard lock(mutex);
                if (stop || generation != my_generation) return;
                running.push_back(engine);
            }
            pass_began();
            SyncResult result = engine->sync_once();
            pass_ended();
            if (result_callback) result_callback(result);
        } catch (const OperationCancelled&) {
            // Stopped while signing in or building: an orderly end, no failure.
            service_log()->info("Sincronização automática interrompida");
        } catch (...) {
            pass_ended();
            report_error(std::current_exception());
        }
        std::lock_guard lock(mutex);
        if (engine) std::erase(running, engine);
        pass_token.reset();
        // The engine is released here, outside the lock.
    }

    bool watch_when_root_appears = false;  // the root was missing when the watcher was to start

    bool needs_late_watcher() {
        std::lock_guard lock(mutex);
        return watch_when_root_appears && watcher == nullptr;
    }

    void loop(unsigned my_generation, std::shared_ptr<bool> done,
              const std::function<std::unique_ptr<FileWatcher>()>& make_watcher) {
        auto ended = [&] { return stop || generation != my_generation; };
        std::unique_ptr<FileWatcher> own_watcher = make_watcher();
        std::unique_lock lock(mutex);
        if (!ended()) {
            watcher = std::move(own_watcher);
        } else if (own_watcher) {
            // Stopped while the watches were being set up.
            lock.unlock();
            own_watcher->stop();
            own_watcher->wait(std::chrono::seconds(3));
            own_watcher.reset();
            lock.lock();
        }
        while (!ended()) {
            cv.wait_for(lock, interval, [&] { return wake || ended(); });
            wake = false;
            if (ended()) break;
            // Let the rest of a burst arrive; events now set `wake` again and
            // lead to one more pass after this one.
            cv.wait_for(lock, settle_delay, ended);
            if (ended()) break;
            lock.unlock();
            run_pass(my_generation);
            if (needs_late_watcher()) {
                // The root was missing when the loop began (an unmounted
                // disk); watch it once it is back.
                std::unique_ptr<FileWatcher> late = make_watcher();
                {
                    std::lock_guard relock(mutex);
                    if (!ended() && !watcher) watcher = std::move(late);
                }
                if (late) {  // stopped meanwhile; its thread may be waiting for the lock
                    late->stop();
                    late->wait(std::chrono::seconds(3));
                }
            }
            lock.lock();
        }
        *done = true;
        cv.notify_all();
    }
};

namespace {

SyncService::PassFactory ignoring_token(SyncService::EngineFactory factory) {
    if (!factory) return nullptr;
    return [factory = std::move(factory)](const CancelTokenPtr&) { return factory(); };
}

}  // namespace

SyncService::SyncService(EngineFactory engine_factory, std::filesystem::path local_root, int interval_seconds,
                         ResultCallback result_callback, ErrorCallback error_callback)
    : SyncService(ignoring_token(std::move(engine_factory)), std::move(local_root), interval_seconds,
                  std::move(result_callback), std::move(error_callback), Options{}) {}

SyncService::SyncService(EngineFactory engine_factory, std::filesystem::path local_root, int interval_seconds,
                         ResultCallback result_callback, ErrorCallback error_callback, Options options)
    : SyncService(ignoring_token(std::move(engine_factory)), std::move(local_root), interval_seconds,
                  std::move(result_callback), std::move(error_callback), std::move(options)) {}

SyncService::SyncService(PassFactory engine_factory, std::filesystem::path local_root, int interval_seconds,
                         ResultCallback result_callback, ErrorCallback error_callback)
    : SyncService(std::move(engine_factory), std::move(local_root), interval_seconds, std::move(result_callback),
                  std::move(error_callback), Options{}) {}

SyncService::SyncService(PassFactory engine_factory, std::filesystem::path local_root, int interval_seconds,
                         ResultCallback result_callback, ErrorCallback error_callback, Options options)
    : local_root_(std::move(local_root)),
      interval_seconds_(std::max(interval_seconds, MIN_INTERVAL_SECONDS)),
      watcher_factory_(std::move(options.watcher_factory)),
      shared_(std::make_shared<Shared>()) {
    shared_->engine_factory = std::move(engine_factory);
    shared_->result_callback = std::move(result_callback);
    shared_->error_callback = std::move(error_callback);
    shared_->interval = std::chrono::seconds(interval_seconds_);
    shared_->settle_delay = options.settle_delay;
    if (!watcher_factory_) {
        watcher_factory_ = [](const std::filesystem::path& root, FileEventHandler handler,
                              const FileWatcherOptions& watcher_options) {
            return make_file_watcher(root, std::move(handler), watcher_options);
        };
    }
}

SyncService::~SyncService() { stop(); }

bool SyncService::is_running() const {
    std::lock_guard lock(shared_->mutex);
    return loop_done_ && !*loop_done_;
}

bool SyncService::is_watching() const {
    std::lock_guard lock(shared_->mutex);
    return loop_done_ && !*loop_done_ && shared_->watcher != nullptr;
}

bool SyncService::wake_pending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->wake;
}

void SyncService::trigger() { shared_->trigger(); }

void SyncService::use_stored_state(StoredState state) {
    root_has_records_ = std::move(state.root_has_records);
    std::lock_guard lock(shared_->mutex);
    shared_->already_synced = std::move(state.already_synced);
}

void SyncService::start() {
    unsigned generation;
    {
        std::lock_guard lock(shared_->mutex);
        if (loop_done_ && !*loop_done_) return;
        shared_->stop = false;  // `wake` is kept: a trigger before start still counts
        generation = ++shared_->generation;
    }
    if (loop_thread_.joinable()) loop_thread_.join();  // ended already

    {
        std::error_code ec;
        const bool missing = !std::filesystem::exists(local_root_, ec);
        if (missing && root_has_records_ && root_has_records_()) {
            service_log()->warn("A pasta sincronizada {} não foi encontrada; ela não será criada enquanto houver "
                                "registros dela.",
                                path_utf8(local_root_));
        } else if (missing) {
            std::filesystem::create_directories(local_root_, ec);
            if (ec)
                throw PelkError("Não foi possível criar a pasta sincronizada " + path_utf8(local_root_) + ": " +
                                system_error_text(ec) + ".");
        }
    }

    // The handler holds the shared state, not the service, because a watcher
    // thread that does not end in time is left to finish on its own.
    auto make_watcher = [factory = watcher_factory_, root = local_root_,
                         shared = shared_]() -> std::unique_ptr<FileWatcher> {
        FileWatcherOptions options;
        options.skip_folder = [](const std::string& relative) { return inside_own_folder(relative); };
        auto handler = [shared](const FileEvent& event) {
            _ChangeHandler([&] { shared->on_change(event); }).on_any_event(event);
        };
        std::error_code missing;
        if (!std::filesystem::is_directory(root, missing)) {
            std::lock_guard lock(shared->mutex);
            shared->watch_when_root_appears = true;
            return nullptr;
        }
        try {
            auto watcher = factory(root, handler, options);
            watcher->start();
            return watcher;
        } catch (const std::exception& e) {
            service_log()->warn(
                "Não foi possível observar as alterações em {}: {}. A sincronização automática seguirá apenas "
                "pelo intervalo.",
                path_utf8(root), e.what());
            return nullptr;
        }
    };

    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(shared_->mutex);
        loop_done_ = done;
    }
    loop_thread_ = std::thread([shared = shared_, generation, done, make_watcher = std::move(make_watcher)] {
        shared->loop(generation, done, make_watcher);
    });
    name_thread(loop_thread_);
}

void SyncService::stop() {
    std::unique_ptr<FileWatcher> watcher;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        shared_->wake = true;
        shared_->cv.notify_all();
        if (shared_->pass_token) shared_->pass_token->cancel();
        for (auto& engine : shared_->running) engine->cancel();
        watcher = std::move(shared_->watcher);
    }
    if (watcher) {
        watcher->stop();
        watcher->wait(std::chrono::seconds(3));  // a late watcher finishes on its own
        watcher.reset();
    }
    if (!loop_thread_.joinable()) return;
    // An engine that clears its own cancel flag when its pass begins can
    // swallow the cancel above; repeating it while waiting reaches that pass
    // too. The pass's token is sticky, so engines built on it need no repeat.
    constexpr auto RECANCEL_EVERY = std::chrono::milliseconds(20);
    constexpr auto SLOW_STOP = std::chrono::seconds(5);
    const auto started = std::chrono::steady_clock::now();
    bool warned = false;
    {
        std::unique_lock lock(shared_->mutex);
        while (!*loop_done_) {
            for (auto& engine : shared_->running) engine->cancel();
            shared_->cv.wait_for(lock, RECANCEL_EVERY, [&] { return *loop_done_; });
            if (!warned && std::chrono::steady_clock::now() - started > SLOW_STOP) {
                warned = true;
                service_log()->warn("A sincronização automática ainda não terminou; aguardando o fim do passo atual");
            }
        }
    }
    loop_thread_.join();
}

}  // namespace pelk
