#pragma once
// Internal state of DriveEmulator, shared by its source files.
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include "drive_emulator/emulator.h"
#include "drive_emulator/fields.h"
#include "drive_emulator/query.h"
#include "drive_emulator/util.h"

namespace drive_emulator {

struct Permission {
    std::string id, type, role, email, domain, display_name;
    std::optional<bool> allow_file_discovery;
    bool member = false;  // a shared drive's member, inherited by all its items
};

// A shared drive. Its root folder is an Item with the drive's ID; the items
// below carry the ID in `drive_id` and have no owner: the drive owns them.
struct SharedDrive {
    std::string id, name;
    std::map<std::string, std::string> members;  // email -> organizer|fileOrganizer|writer|commenter|reader
    std::int64_t created_ms = 0;
    bool hidden = false;
    std::string color = "#4986e7";
    std::uint64_t seq = 0;
};

struct Item {
    std::string id, name, mime, owner;  // owner: email; empty in a shared drive
    std::string drive_id;               // the shared drive holding the item; empty: My Drive or none
    std::string parent;                 // empty: none (root, or another user's top item)
    bool explicitly_trashed = false;
    std::int64_t trashed_ms = 0;
    std::int64_t created_ms = 0, modified_ms = 0, shared_ms = 0;
    std::int64_t version = 1;
    std::int64_t size = 0;
    std::string md5;
    std::filesystem::path content;  // blobs only
    std::string head_revision;
    bool starred = false;
    std::string description;
    std::map<std::string, std::string> app_properties, properties;
    std::vector<Permission> permissions;  // besides the owner's
    std::optional<std::int64_t> export_size;
    bool abusive = false;
    std::string original_filename;
    std::string shortcut_target;
    std::string last_modifier;  // email
    std::uint64_t seq = 0;      // creation order
};

struct ChangeEntry {
    std::string file_id;  // empty for a change of a shared drive itself
    bool removed = false;
    std::int64_t time_ms = 0;
    std::string drive_id;  // the shared drive of the item (or the drive that changed)
};

struct ListCursor {
    std::vector<std::string> ids;
};

struct UploadSession {
    std::mutex mutex;
    std::string id;
    bool update = false;
    std::string file_id;  // update: the item; create: the result once done
    nlohmann::json metadata;
    std::map<std::string, std::string> params;  // initiation query (fields, addParents, ...)
    std::optional<std::int64_t> total;
    std::string content_type;
    std::filesystem::path temp;
    std::int64_t received = 0;
    Md5 md5;
    bool done = false;
    bool expired = false;
};

struct AuthCode {
    std::string client_id, redirect_uri, challenge, challenge_method, scope;
    std::int64_t expires_ms = 0;
    bool used = false;
};

struct Grant {  // a refresh token and what it allows
    std::string client_id, scope;
    bool revoked = false;
};

struct AccessToken {
    std::string refresh_token;  // the grant it came from
    std::string client_id, scope;
    std::int64_t expires_ms = 0;
    bool revoked = false;
};

struct ActiveFault {
    int id = 0;
    FaultRule rule;
    std::regex path;
    int seen = 0;
    int fired = 0;
    std::mt19937_64 rng;
};

// One Drive call being answered.
struct Call {
    Call(const httplib::Request& rq, httplib::Response& rs, const httplib::ContentReader* rd = nullptr)
        : req(rq), res(rs), reader(rd) {
        all_drives = param("supportsAllDrives") == "true";
    }
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader = nullptr;
    std::optional<FaultRule> fault;
    bool fault_used = false;  // the handler applied the drop/short-range part itself
    // supportsAllDrives=true: the caller may reach shared-drive items, which
    // otherwise answer 404 as Google does.
    bool all_drives = false;
    std::string param(const std::string& name) const {
        return req.has_param(name.c_str()) ? req.get_param_value(name.c_str()) : std::string();
    }
    bool has(const std::string& name) const { return req.has_param(name.c_str()); }
};

using Json = nlohmann::json;

struct DriveEmulator::Impl {
    explicit Impl(Options o);
    ~Impl();

    Options options;
    IdSource ids;
    DriveEmulator* owner_ = nullptr;
    std::filesystem::path content_dir;
    bool own_content_dir = false;

    // ---- server -------------------------------------------------------------------
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> running{false};
    void start();
    void stop();
    void install_routes();
    using Handler = std::function<void(Call&)>;
    void route(const std::string& method, const std::string& pattern, Handler handler, bool streaming = false);
    void run_call(Call& call, const Handler& handler);

    // ---- everything below is guarded by `mutex` ------------------------------
    mutable std::recursive_mutex mutex;
    std::unordered_map<std::string, Item> items;
    std::unordered_map<std::string, std::vector<std::string>> kids;
    std::string root;
    std::map<std::string, SharedDrive> drives;
    std::map<std::string, std::string> drive_requests;  // requestId of drives.create -> drive ID
    std::map<std::string, User> users;
    std::uint64_t next_seq = 1;
    std::int64_t last_time = 0;
    std::map<std::int64_t, ChangeEntry> changes;
    std::unordered_map<std::string, std::int64_t> latest_change;
    std::int64_t change_counter = 100;
    std::map<std::string, std::shared_ptr<ListCursor>> cursors;
    std::deque<std::string> cursor_order;
    std::map<std::string, std::shared_ptr<UploadSession>> sessions;
    std::map<std::string, AuthCode> codes;
    std::map<std::string, Grant> grants;
    std::map<std::string, AccessToken> tokens;
    Consent consent;
    std::set<std::string> withheld_scopes;
    std::map<std::string, std::string> last_auth_request;
    std::vector<ActiveFault> faults;
    int next_fault_id = 1;
    std::vector<RequestRecord> request_log;
    std::ofstream request_log_file;
    std::mutex log_mutex;  // request log only
    std::condition_variable log_idle;
    int in_flight = 0;  // requests read but not yet logged; guarded by log_mutex

    // ---- store (store.cpp) ---------------------------------------------------------
    std::int64_t tick();  // strictly increasing "now" in ms
    const std::string& me() const { return options.user.email; }
    void init_root();
    std::string resolve(const std::string& id) const;  // "root" alias
    Item* find(const std::string& id);
    const Item* find(const std::string& id) const;
    // The signed-in user's role on an item: "owner", "writer", "commenter", "reader" or "".
    std::string role_of(const Item& item) const;
    bool visible(const Item& item) const { return !role_of(item).empty(); }
    // Visible, and outside shared drives unless the call said supportsAllDrives.
    bool reachable(const Call& call, const Item& item) const {
        return visible(item) && (item.drive_id.empty() || call.all_drives);
    }
    const SharedDrive* drive_of(const Item& item) const;
    // The signed-in user's member role in a shared drive ("" when not a member).
    std::string member_role(const std::string& drive_id) const;
    bool can_edit(const Item& item) const;
    bool can_trash(const Item& item) const;
    bool can_delete(const Item& item) const;
    bool can_move(const Item& item) const;
    bool is_top(const Item& item) const { return item.id == root || drives.count(item.id) > 0; }
    SharedDrive& create_drive(const std::string& name, const std::string& my_role,
                              const std::map<std::string, std::string>& others, const std::string& id);
    Json drive_json(const SharedDrive& drive) const;
    // The item a request names when the user can see it; otherwise the 404 is
    // sent and nullptr returned. writable_item also answers 403 unless the
    // user owns or may edit it.
    Item* visible_item(Call& call, const std::string& id);
    Item* writable_item(Call& call, const std::string& id);
    bool is_trashed(const Item& item) const;
    bool shared_with_me(const Item& item) const;
    bool is_folder(const Item& item) const { return item.mime == FOLDER_MIME; }
    bool is_native(const Item& item) const { return starts_with(item.mime, "application/vnd.google-apps."); }
    bool is_ancestor(const std::string& ancestor, const std::string& id) const;
    std::vector<Permission> effective_permissions(const Item& item, std::vector<std::string>* inherited_from) const;
    Item& create_item(const std::string& name, const std::string& mime, const std::string& parent,
                      const std::string& owner);
    void set_parent(Item& item, const std::string& parent);
    // `drive_id` is needed only for a removal, when the item is gone already.
    void record_change(const std::string& id, bool removed = false, const std::string& drive_id = "");
    void record_drive_change(const std::string& drive_id);
    void record_subtree_change(const std::string& id);
    void delete_item(std::string id);  // by value: the item holding the text goes away
    User user(const std::string& email) const;
    Json user_json(const std::string& email) const;
    Json permission_json(const Permission& p, const std::string& inherited_from) const;
    Permission owner_permission(const Item& item) const;
    // Full metadata, or only the top-level keys `want` names (nullptr: all).
    Json file_json(const Item& item, const FieldSelection* want = nullptr) const;
    std::filesystem::path new_content_path(const std::string& id);
    std::int64_t usage_in_drive(bool trash_only) const;
    Item& seed_item(const std::string& name, const std::string& mime, const std::string& parent,
                    const ItemOptions& o);
    void apply_seed_options(Item& item, const ItemOptions& o);
    std::string add_permission(Item& item, const Json& body);
    std::string mime_for_name(const std::string& name) const;
    Json dump() const;
    void reset();

    // ---- OAuth (oauth.cpp) -------------------------------------------------------------
    void install_oauth_routes();
    TokenSet issue(const std::string& client_id, const std::string& scope, bool with_refresh);
    std::string id_token(const std::string& client_id);
    std::string jwk_json();
    std::string certificates_json();  // {kid: PEM certificate}
    std::string jwk_modulus();
    void* signing_key = nullptr;  // EVP_PKEY* shared by the process, made on first use
    std::string key_id;
    std::optional<std::string> authorize(const std::map<std::string, std::string>& params, std::string& error_page,
                                         int& error_status);
    // Checks the bearer token of a Drive call; answers 401/403 and returns false when it fails.
    bool check_auth(Call& call, bool write);

    // ---- Drive (drive_api.cpp, uploads.cpp) --------------------------------------------------
    void install_drive_routes();
    void install_shared_drive_routes();
    void install_upload_routes();
    void install_control_routes();
    bool fields_for(Call& call, const std::string& schema, const std::string& default_fields,
                    std::optional<FieldSelection>& out);
    void send_resource(Call& call, int status, const Json& full, const std::string& schema,
                       const std::string& default_fields);
    bool apply_metadata(Call& call, Item& item, const Json& body, bool creating);
    // The parent named by "parents" in a create body (left as is when absent),
    // refused as Drive refuses it; false once an error answer is sent.
    bool create_parent(Call& call, const Json& body, std::string& parent);
    // The parent after addParents/removeParents, checked but not applied.
    bool resolve_parents(Call& call, const Item& item, const std::string& add, const std::string& remove,
                         std::string& parent);
    bool apply_parents(Call& call, Item& item, const std::string& add, const std::string& remove);
    void serve_media(Call& call, const Item& item);
    // The target and metadata of an upload (create, or update when the route
    // names a file), checked; the session takes them. False once refused.
    bool prepare_upload(Call& call, const Json& meta, UploadSession& session);
    // uploadType=media or multipart: the whole file in one request.
    void simple_upload(Call& call, bool multipart);
    void upload_chunk(Call& call, const std::shared_ptr<UploadSession>& session);
    void finish_upload(Call& call, UploadSession& session);
    void cut_response(Call& call, std::int64_t keep);
};

void send_json(httplib::Response& res, int status, const Json& body);
void send_error(httplib::Response& res, int code, const std::string& reason, const std::string& message,
                const std::string& location = "", const std::string& location_type = "parameter");
void drain(Call& call);
// Closes the TCP connection a request came in on, without an answer.
void drop_connection(const httplib::Request& req, int server_port);
std::string file_not_found(const std::string& id);
void drive_not_found(Call& call, const std::string& id);

}  // namespace drive_emulator
