#pragma once
// Builders that join the configuration to the Google sign-in, the Drive
// client and the sync engine. Every task that talks to Drive starts here: the
// command line, the window's workers and the automatic service.
#include <map>
#include <memory>
#include <string>

#include "auth/google_authenticator.h"
#include "core/cancel_token.h"
#include "core/config.h"
#include "drive/google_drive_client.h"
#include "sync/sync_engine.h"
#include "sync/sync_service.h"

namespace pelk {

class Database;

// A GoogleAuthenticator on the configured OAuth client file ("~" at its start
// expanded) and on the token file of this user.
GoogleAuthenticator build_authenticator(const AppConfig& config, SignInOptions options = {});

// How a task signs in and talks to Drive.
struct DriveOptions {
    bool force_auth = false;         // skip the saved authorisation
    bool allow_interactive = true;   // the browser sign-in may run
    SignInOptions sign_in;           // browser opener; tests: token endpoint transport
    // The task's token: it abandons a browser sign-in, stops a request in
    // flight and wakes a retry wait. Made when absent.
    CancelTokenPtr cancel;
    // Status lines of the task, among them the retry waits of the client
    // ("Sem conexão com o Google Drive; tentando novamente…").
    StatusCallback status;
    GoogleDriveClientOptions client;  // tests: retry policy, hooks, transport
};

// Signs in and returns a Drive client on those credentials with the
// configured piece size. The client renews its access token itself.
std::unique_ptr<GoogleDriveClient> build_drive(const AppConfig& config, DriveOptions options);
std::unique_ptr<GoogleDriveClient> build_drive(const AppConfig& config, bool force_auth = false,
                                               bool allow_interactive = true, SignInOptions options = {});

// Everything one sync pass needs, built together: the Drive client and the
// engine over it, sharing one cancel token. The service runs it as its
// runner; the command line and the window's sync worker call `sync_once`.
class SyncPass final : public SyncRunner {
public:
    SyncPass(std::unique_ptr<GoogleDriveClient> drive, std::unique_ptr<SyncEngine> engine, CancelTokenPtr cancel);
    SyncResult sync_once() override { return engine_->sync_once(); }
    // Safe from any thread: cancels the token (see SyncEngine::cancel).
    void cancel() override { engine_->cancel(); }

    GoogleDriveClient& drive() { return *drive_; }
    SyncEngine& engine() { return *engine_; }
    const CancelTokenPtr& cancel_token() const { return cancel_; }

private:
    std::unique_ptr<GoogleDriveClient> drive_;  // outlives the engine that uses it
    std::unique_ptr<SyncEngine> engine_;
    CancelTokenPtr cancel_;
};

struct PassOptions {
    DriveOptions drive;
    PassOrigin origin = PassOrigin::MANUAL;
    SyncProgressCallback progress;
    // Called with the account's details after the sign-in, before the pass
    // (the window shows and caches them).
    std::function<void(const std::map<std::string, std::string>&)> account;
    // The user confirmed the configured folders (see SyncEngine::accept_new_pair).
    bool accept_new_pair = false;
    // Transfers on `max_workers` workers at once (1: one after the other).
    bool parallel_transfers = true;
};

// Signs in and builds one pass. The database must outlive the pass; the
// configuration is copied. Throws as the sign-in does (OperationCancelled
// once the token is cancelled).
std::unique_ptr<SyncPass> build_pass(const AppConfig& config, Database& database, PassOptions options);

// The automatic service's factory: each pass signs in without the browser,
// on the database kept alive by the factory, with the service's token.
SyncService::PassFactory automatic_pass_factory(AppConfig config, std::shared_ptr<Database> database,
                                                StatusCallback status = nullptr,
                                                SyncProgressCallback progress = nullptr,
                                                GoogleDriveClientOptions client = {});

}  // namespace pelk
