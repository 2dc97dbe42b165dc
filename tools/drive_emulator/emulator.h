#pragma once
// A loopback stand-in for Google's Drive API v3 and OAuth 2.0 installed-app
// endpoints. Tests start it in-process on a free port and seed, inspect and
// fault it directly; the `drive-emulator` executable serves the same thing.
//
// Metadata lives in memory; file content lives in files under a content
// directory so large files never sit in memory. Every public method is
// thread-safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace drive_emulator {

inline constexpr const char* FOLDER_MIME = "application/vnd.google-apps.folder";
inline constexpr const char* DOCUMENT_MIME = "application/vnd.google-apps.document";
inline constexpr const char* SPREADSHEET_MIME = "application/vnd.google-apps.spreadsheet";
inline constexpr const char* PRESENTATION_MIME = "application/vnd.google-apps.presentation";
inline constexpr const char* DRAWING_MIME = "application/vnd.google-apps.drawing";
inline constexpr const char* FORM_MIME = "application/vnd.google-apps.form";
inline constexpr const char* SHORTCUT_MIME = "application/vnd.google-apps.shortcut";

inline constexpr const char* DRIVE_SCOPE = "https://www.googleapis.com/auth/drive";
inline constexpr const char* EMAIL_SCOPE = "https://www.googleapis.com/auth/userinfo.email";
inline constexpr const char* PROFILE_SCOPE = "https://www.googleapis.com/auth/userinfo.profile";

// The OAuth client the emulator knows unless told otherwise. Test-only values.
inline constexpr const char* DEFAULT_CLIENT_ID = "100000000001-pelkemulator.apps.googleusercontent.com";
inline constexpr const char* DEFAULT_CLIENT_SECRET = "GOCSPX-emulator-test-client";

enum class Consent { Approve, Deny };

struct User {
    std::string display_name;
    std::string email;
    std::string photo_link;  // empty: absent
    std::string permission_id;  // empty: derived from the email
};

struct Options {
    int port = 0;                          // 0: the system picks a free port
    std::filesystem::path content_dir;     // empty: a temporary directory removed on stop
    std::filesystem::path requests_log;    // empty: no log file (requests are still kept in memory)
    Consent consent = Consent::Approve;
    User user{"Ana Souza", "ana@example.com", "https://lh3.googleusercontent.com/a/emulator-photo", ""};
    std::map<std::string, std::string> clients{{DEFAULT_CLIENT_ID, DEFAULT_CLIENT_SECRET}};
    int access_token_lifetime_seconds = 3600;
    bool require_pkce = true;              // the authorisation request must carry an S256 challenge
    bool require_state = true;
    std::optional<std::int64_t> quota_limit = 16106127360LL;  // nullopt: unlimited (no `limit`)
    std::int64_t quota_usage_outside_drive = 0;  // mail and photos, counted in `usage`
    int max_page_size = 0;                 // >0: pages are cut short to at most this many items
    std::uint64_t id_seed = 0;             // 0: random; otherwise IDs repeat from run to run
    int threads = 16;                      // requests served at once (one per open connection)
    // Every answer waits this long first, as a distant server's would. Each
    // request waits on its own, so concurrent requests overlap their waits.
    int latency_ms = 0;
};

struct TokenSet {
    std::string access_token;
    std::string refresh_token;
    std::string id_token;
    std::string scope;
    int expires_in = 0;
};

struct RequestRecord {
    std::string method;
    std::string path;
    std::string query;  // raw query text; secret values are replaced by "REDACTED"
    int status = 0;
    std::int64_t bytes_in = 0;
    std::int64_t bytes_out = 0;
    nlohmann::json to_json() const;
};

// Makes matching requests fail or misbehave. A request matches when the
// method equals `method` (empty: any) and the ECMAScript regex `path`
// (empty: any) matches somewhere in the request path.
struct FaultRule {
    std::string method;
    std::string path;
    int status = 0;                  // 0: no error status (use with delay/drop/short range)
    std::string reason;              // empty: the usual reason for the status
    std::string message;             // empty: the usual message for the status
    std::optional<int> retry_after;  // seconds, sent as Retry-After
    int delay_ms = 0;                // wait before answering
    // Drop the connection after this many body bytes: the request body of an
    // upload chunk, otherwise the response body.
    std::optional<std::int64_t> drop_after_bytes;
    // On an upload chunk: keep only this many bytes of it and answer 308 with
    // the shorter Range.
    std::optional<std::int64_t> short_range_keep;
    int times = 1;                   // matching requests affected; -1: every one
    int skip = 0;                    // let this many matching requests through first
    double probability = 1.0;        // chance that a matching request is affected
    std::uint64_t seed = 1;          // seed of that chance
    static FaultRule from_json(const nlohmann::json& j);
};

// What a test needs to set on a seeded item beyond its name and place.
struct ItemOptions {
    std::string owner;               // email; empty: the signed-in user
    std::string mime_type;           // empty: by extension for files
    std::optional<std::string> modified_time;  // RFC 3339
    std::optional<std::string> created_time;
    bool trashed = false;
    bool starred = false;
    std::string description;
    std::map<std::string, std::string> app_properties;
    // Permissions to add: {"type","role","emailAddress"|"domain","allowFileDiscovery"}.
    std::vector<nlohmann::json> permissions;
    std::optional<std::int64_t> export_size;  // Google documents: size of every export
    bool abusive = false;            // flagged as malware: media needs acknowledgeAbuse
};

class DriveEmulator {
public:
    explicit DriveEmulator(Options options = {});
    ~DriveEmulator();
    DriveEmulator(const DriveEmulator&) = delete;
    DriveEmulator& operator=(const DriveEmulator&) = delete;

    // Binds 127.0.0.1 and serves on a background thread. Throws on failure.
    void start();
    void stop();
    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    const Options& options() const;

    // ---- seeding (parent "root" means My Drive; items of other owners may
    // have no parent) -------------------------------------------------------
    std::string root_id() const;
    std::string add_folder(const std::string& name, const std::string& parent_id = "root",
                           const ItemOptions& options = {});
    std::string add_file(const std::string& name, const std::string& content,
                         const std::string& parent_id = "root", const ItemOptions& options = {});
    // Content of `size` deterministic bytes, written without holding it in memory.
    std::string add_file_of_size(const std::string& name, std::int64_t size,
                                 const std::string& parent_id = "root", const ItemOptions& options = {});
    std::string add_file_from_path(const std::string& name, const std::filesystem::path& source,
                                   const std::string& parent_id = "root", const ItemOptions& options = {});
    // A Google-native item (document, spreadsheet, form, shortcut ...) without content.
    std::string add_native(const std::string& name, const std::string& mime_type,
                           const std::string& parent_id = "root", const ItemOptions& options = {});
    // A shared drive, whose ID is also the ID of its root folder (a parent for
    // the add_* calls). `my_role` is the signed-in user's member role
    // (organizer, fileOrganizer, writer, commenter, reader; empty: not a
    // member); `members` adds others by email. `id` empty: a random ID.
    std::string add_shared_drive(const std::string& name, const std::string& my_role = "organizer",
                                 const std::map<std::string, std::string>& members = {}, const std::string& id = "");
    // Adds a user known by email (display name for owners and permissions).
    void add_user(const User& user);
    // A folder on disk becomes content of `parent_id`; returns the IDs created, by relative path.
    std::map<std::string, std::string> seed_folder(const std::filesystem::path& dir,
                                                   const std::string& parent_id = "root");
    // {"users":[...], "files":[{"name", "mimeType"?, "content"?|"size"?|"source"?,
    //   "owner"?, "trashed"?, "modifiedTime"?, "permissions"?, "exportSize"?, "id"?,
    //   "children":[...]}],
    //  "drives":[{"name", "id"?, "role"? (the signed-in user's, default organizer; "" for
    //   none), "members"?: [{"emailAddress", "role"}], "hidden"?, "files":[...]}]};
    // returns IDs by "/"-joined path of names (a shared drive and its items under the
    // drive's name).
    std::map<std::string, std::string> seed_json(const nlohmann::json& seed);
    // Removes every item, session, token and fault; the root stays.
    void reset();

    // ---- inspection ------------------------------------------------------------
    // Whole tree: [{"id","name","mimeType","parents","md5Checksum","size","trashed",
    //   "explicitlyTrashed","owners","modifiedTime","version","permissions"}], by creation.
    nlohmann::json dump() const;
    // Full metadata of one item as the signed-in user sees it; nullopt if unknown.
    std::optional<nlohmann::json> file(const std::string& id) const;
    std::optional<std::string> content(const std::string& id) const;  // small files only
    std::optional<std::filesystem::path> content_path(const std::string& id) const;
    // ID of the item reached by names from the root ("a/b/c"), untrashed first.
    std::optional<std::string> find_path(const std::string& path) const;
    std::vector<std::string> children(const std::string& parent_id) const;
    std::vector<RequestRecord> requests() const;
    void clear_requests();
    std::size_t count_requests(const std::string& method, const std::string& path_regex) const;
    std::size_t upload_sessions() const;

    // ---- OAuth control ---------------------------------------------------------
    void set_consent(Consent consent);
    // Scopes left out of every grant from now on (to exercise partial consent).
    void set_withheld_scopes(const std::vector<std::string>& scopes);
    void set_access_token_lifetime(int seconds);
    // Tokens as the code exchange would give them, without the browser step.
    TokenSet issue_tokens(const std::vector<std::string>& scopes = {}, const std::string& client_id = DEFAULT_CLIENT_ID);
    void expire_access_tokens();
    void revoke_refresh_token(const std::string& refresh_token);
    void revoke_all_tokens();
    // What a browser would be redirected to for this authorisation URL (consent
    // applied), or nullopt with `error_page` filled when Google would show an error page.
    std::optional<std::string> authorize(const std::string& authorization_url, std::string* error_page = nullptr);
    // The query parameters of the last authorisation request.
    std::map<std::string, std::string> last_authorization_request() const;
    // Writes an OAuth client file ("installed") for a client this emulator knows.
    void write_client_file(const std::filesystem::path& path, const std::string& client_id = DEFAULT_CLIENT_ID) const;

    // ---- faults --------------------------------------------------------------------
    int add_fault(const FaultRule& rule);
    void remove_fault(int id);
    void clear_faults();
    void expire_upload_sessions();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace drive_emulator
