// Drive v3 metadata calls: about, files (list, get, create, update, copy,
// delete, export), permissions and changes.
#include <algorithm>
#include <cctype>

#include "drive_emulator/impl.h"

namespace drive_emulator {

namespace {

// Answers Drive's metadata requests from items held in memory, with file bytes kept on disk. A
// handler checks authorization, as a rule settles the request's syntax next, and then takes the
// one mutex to look items up, change them and reply through the caller's field mask. Helpers that
// return false or null have already sent the error, so the handler only returns. Changes to items
// are logged under rising numbers, and the changes route reads that log. File listings page
// through a saved list of ids instead, so their pages stay consistent while items come and go.
constexpr std::int64_t EXPORT_LIMIT = 10 * 1024 * 1024;

// The one table behind both the exportFormats of the about reply and the check in files.export, so
// what is announced and what is accepted cannot drift apart. Built on the first call and shared
// from then on.
const std::map<std::string, std::vector<std::string>>& export_formats() {
    static const std::map<std::string, std::vector<std::string>> m = {
        {DOCUMENT_MIME,
         {"application/pdf", "text/plain", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
          "application/rtf", "application/vnd.oasis.opendocument.text", "text/html", "application/epub+zip",
          "text/markdown"}},
        {SPREADSHEET_MIME,
         {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "text/csv", "application/pdf",
          "application/vnd.oasis.opendocument.spreadsheet", "text/tab-separated-values", "application/zip"}},
        {PRESENTATION_MIME,
         {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/pdf",
          "text/plain", "application/vnd.oasis.opendocument.presentation"}},
        {DRAWING_MIME, {"image/png", "image/svg+xml", "application/pdf", "image/jpeg"}},
        {"application/vnd.google-apps.script", {"application/vnd.google-apps.script+json"}},
    };
    return m;
}

// Makes up an export that is the same for the same item state: a file signature fitting the target
// type, then readable lines with id, name and version. Since the version is part of the text, an
// export differs once the item's version has been raised. Only the first bytes imitate the format;
// a "zip" here is its signature followed by plain text.
std::string export_bytes(const Item& item, const std::string& target) {
    std::string head;
    if (target == "application/pdf") head = "%PDF-1.4\n";
    else if (target.find("openxmlformats") != std::string::npos || target == "application/zip" ||
             target == "application/epub+zip" || target.find("opendocument") != std::string::npos)
        head = std::string("PK\x03\x04", 4);
    else if (target == "image/png") head = std::string("\x89PNG\r\n\x1a\n", 8);
    else if (target == "image/svg+xml") head = "<svg xmlns=\"http://www.w3.org/2000/svg\">\n";
    std::string body = head + "Exported " + item.mime + " as " + target + "\nid: " + item.id + "\nname: " + item.name +
                       "\nversion: " + std::to_string(item.version) + "\n";
    if (target == "image/svg+xml") body += "</svg>\n";
    if (target == "application/pdf") body += "%%EOF\n";
    // A set export_size fixes the exact length. Shorter bodies are filled with the alphabet over
    // and over, longer ones are cut, trailer included: with a size of 5 a PDF export is just
    // "%PDF-".
    if (item.export_size) {
        auto n = static_cast<std::size_t>(*item.export_size);
        std::size_t i = 0;
        while (body.size() < n) body += static_cast<char>('a' + (i++ % 26));
        body.resize(n);
    }
    return body;
}

// Splits at commas, trims spaces and drops empty parts: "a, b,,c " gives a, b and c. An empty
// string gives an empty list, so callers can pass an absent parameter straight in.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Runs while pos is at most the size, not below it, so the last part is handled by the same
    // code as the others. Setting c to the size when no comma is left makes pos end one past it,
    // which stops the loop.
    while (pos <= s.size()) {
        auto c = s.find(',', pos);
        if (c == std::string::npos) c = s.size();
        auto part = s.substr(pos, c - pos);
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (!part.empty()) out.push_back(part);
        pos = c + 1;
    }
    return out;
}

// Natural order: runs of digits compare by value; letters without regard to case.
int natural_compare(const std::string& a, const std::string& b) {
    // Walks both strings in step, with i in a and j in b. The two can drift apart, because runs of
    // digits of different written length may be equal in value.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned char ca = a[i], cb = b[j];
        if (std::isdigit(ca) && std::isdigit(cb)) {
            // Leading zeros are skipped first so that they do not count: "a007" and "a7" compare
            // as equal.
            std::size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            std::size_t ei = si, ej = sj;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare digit by digit as text. So "file2" comes before "file10" (1 digit against
            // 2), and no number is ever converted, so long runs cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        int la = std::tolower(ca), lb = std::tolower(cb);
        if (la != lb) return la < lb ? -1 : 1;
        ++i;
        ++j;
    }
    // One string is used up and what came before was equal: the one with text left over goes last,
    // as "note" before "note1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

int alpha_compare(const std::string& a, const std::string& b) {
    int c = to_lower(a).compare(to_lower(b));
    // Names that differ only in case are told apart by their bytes, so "A" comes before "a" and
    // only identical names give 0. The result is cut down to -1, 0 or 1, which the sort in
    // files.list can negate for descending order.
    if (c == 0) c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The keys orderBy accepts. Each has its branch in the comparison of files.list; a key added here
// alone would be accepted and then sort nothing, as its comparison would stay at 0.
const std::set<std::string> ORDER_KEYS = {"createdTime", "folder", "modifiedByMeTime", "modifiedTime",
                                          "name", "name_natural", "quotaBytesUsed", "recency",
                                          "sharedWithMeTime", "starred", "viewedByMeTime"};

// Names a request body may carry. It is wider than what is stored: apply_metadata keeps the name,
// type, description, original filename, star, trash state, modification time and the two property
// maps, and passes over the others, such as folderColorRgb, without an error.
const std::set<std::string> WRITABLE_ON_UPDATE = {
    "name", "mimeType", "trashed", "modifiedTime", "description", "starred", "appProperties", "properties",
    "originalFilename", "folderColorRgb", "writersCanShare", "copyRequiresWriterPermission", "viewersCanCopyContent",
    "contentHints", "contentRestrictions", "viewedByMeTime", "kind", "inheritedPermissionsDisabled",
    "downloadRestrictions", "labelInfo"};
// Names that get a request refused with 403. A name in neither set is ignored, so {"size": "1"}
// fails while an unknown field does no harm. apply_metadata lets id and createdTime through when
// an item is being created.
const std::set<std::string> READ_ONLY = {
    "id", "size", "md5Checksum", "sha1Checksum", "sha256Checksum", "version", "owners", "capabilities",
    "permissions", "permissionIds", "shared", "webViewLink", "webContentLink", "iconLink", "headRevisionId",
    "explicitlyTrashed", "trashedTime", "trashingUser", "quotaBytesUsed", "ownedByMe", "lastModifyingUser",
    "sharingUser", "sharedWithMeTime", "spaces", "exportLinks", "fileExtension", "fullFileExtension",
    "hasThumbnail", "thumbnailLink", "thumbnailVersion", "modifiedByMe", "viewedByMe", "isAppAuthorized",
    "teamDriveId", "driveId", "hasAugmentedPermissions", "resourceKey", "createdTime"};

}  // namespace

std::string file_not_found(const std::string& id) { return "File not found: " + id + "."; }

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // The replace handler puts U+FFFD where a string is not valid UTF-8. With the library's
    // default, dump would throw on such a name instead of giving a reply.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=UTF-8");
}

void send_error(httplib::Response& res, int code, const std::string& reason, const std::string& message,
                const std::string& location, const std::string& location_type) {
    send_json(res, code, error_body(code, reason, message, location, location_type));
}

// Turns the fields parameter, or the route's default when it is empty, into a selection. On false
// the 400 is already written and the caller has only to return. Routes that write call this before
// they change anything, so a bad mask leaves no half-done request behind.
bool DriveEmulator::Impl::fields_for(Call& call, const std::string& schema, const std::string& default_fields,
                                     std::optional<FieldSelection>& out) {
    std::string text = call.param("fields");
    if (text.empty()) text = default_fields;
    std::string bad;
    out = FieldSelection::parse(text, schema, bad);
    if (!out) {
        send_error(call.res, 400, "invalidParameter", "Invalid field selection " + bad, "fields");
        return false;
    }
    return true;
}

// Parses the mask only when the reply is ready, which suits the GET routes that use it. A route
// that changes state should call fields_for first, as this one may still answer 400 at the very
// end.
void DriveEmulator::Impl::send_resource(Call& call, int status, const Json& full, const std::string& schema,
                                        const std::string& default_fields) {
    std::optional<FieldSelection> sel;
    if (!fields_for(call, schema, default_fields, sel)) return;
    send_json(call.res, status, sel->apply(full));
}

namespace {
bool parse_body(Call& call, Json& out) {
    const auto& body = call.req.body;
    // A blank body counts as an empty object, so an update that only carries addParents in its
    // query needs no body.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        out = Json::object();
        return true;
    }
    try {
        out = Json::parse(body);
    } catch (const std::exception&) {
        send_error(call.res, 400, "parseError", "Invalid JSON payload received.");
        return false;
    }
    // Valid JSON that is no object, such as an array or a number, is refused here; the callers
    // look fields up by name without checking again.
    if (!out.is_object()) {
        send_error(call.res, 400, "parseError", "Invalid JSON payload received. Expected an object.");
        return false;
    }
    return true;
}

void not_writable(Call& call, const std::string& message) {
    send_error(call.res, 403, "fieldNotWritable", message);
}

void insufficient(Call& call, const std::string& id) {
    send_error(call.res, 403, "insufficientFilePermissions",
               "The user does not have sufficient permissions for file " + id + ".");
}
}  // namespace


// An unknown id and an item out of the caller's reach get the same 404, so the reply does not tell
// which it was. The pointer leads into the shared item store: call this with the mutex held and do
// not use the result after letting go of it.
Item* DriveEmulator::Impl::visible_item(Call& call, const std::string& id) {
    Item* item = find(id);
    if (item && reachable(call, *item)) return item;
    send_error(call.res, 404, "notFound", file_not_found(id), "fileId");
    return nullptr;
}

// The order of the two answers matters: 404 for what the caller cannot see, and 403 only for what
// it sees but may not edit. The mutex must be held, as for visible_item.
Item* DriveEmulator::Impl::writable_item(Call& call, const std::string& id) {
    Item* item = visible_item(call, id);
    if (!item) return nullptr;
    if (can_edit(*item)) return item;
    insufficient(call, item->id);
    return nullptr;
}

// Checks the parents field of a new file. With no such field or an empty array, parent keeps the
// value it came with, so the caller sets its default first; files.create puts the root there. On
// false the error has been sent and parent is unchanged.
bool DriveEmulator::Impl::create_parent(Call& call, const Json& body, std::string& parent) {
    if (!body.contains("parents")) return true;
    const auto& ps = body["parents"];
    if (!ps.is_array() || (ps.size() == 1 && !ps[0].is_string())) {
        send_error(call.res, 400, "invalid", "Invalid value for field parents.", "parents");
        return false;
    }
    // More than one parent is a 403 of its own kind, while a wrong type is a 400, so the size is
    // looked at apart from the type check above.
    if (ps.size() > 1) {
        send_error(call.res, 403, "cannotAddParent",
                   "Increasing the number of parents is not allowed. A file can only have one parent.");
        return false;
    }
    if (ps.empty()) return true;
    const Item* p = find(ps[0].get<std::string>());
    // The parent goes through the same questions as an item in a path: can it be seen (404), is it
    // a folder (400), may it be edited (403).
    if (!p || !reachable(call, *p)) {
        send_error(call.res, 404, "notFound", file_not_found(ps[0].get<std::string>()), "fileId");
        return false;
    }
    if (!is_folder(*p)) {
        send_error(call.res, 400, "badRequest", "The specified parent is not a folder.");
        return false;
    }
    if (!can_edit(*p)) {
        insufficient(call, p->id);
        return false;
    }
    parent = p->id;
    return true;
}
// Applies a request body to an item in two passes, first all checks, then all changes. On false
// the error is sent and the item is as it was, so callers need no undo for this step. The creating
// flag loosens some checks and leaves the type alone, because create_item has already been given
// it. Keys present in the body are changed; what it leaves out stays.
bool DriveEmulator::Impl::apply_metadata(Call& call, Item& item, const Json& body, bool creating) {
    // Check everything first so that a refused request changes nothing.
    for (auto it = body.begin(); it != body.end(); ++it) {
        const auto& key = it.key();
        // Parents are never applied here. An update has to use the addParents and removeParents
        // parameters and is refused, while the creating routes deal with the field themselves, so
        // it is passed over.
        if (key == "parents") {
            if (!creating) {
                not_writable(call,
                             "The parents field is not directly writable in update requests. Use the addParents and "
                             "removeParents parameters instead.");
                return false;
            }
            continue;
        }
        if (creating && (key == "createdTime" || key == "shortcutDetails" || key == "id")) continue;
        // Read-only names are tested before the writable ones, so they are refused and do not fall
        // under the rule for unknown names below.
        if (READ_ONLY.count(key)) {
            not_writable(call, "The resource body includes fields which are not directly writable.");
            return false;
        }
        if (!WRITABLE_ON_UPDATE.count(key)) continue;  // unknown names are ignored
        const auto& v = *it;
        bool bad = false;
        // The second pass converts these values without looking again, so each type it relies on
        // is settled here. A JSON null is no string and no boolean, so it is refused as well.
        if ((key == "name" || key == "mimeType" || key == "description" || key == "originalFilename") && !v.is_string())
            bad = true;
        if ((key == "trashed" || key == "starred") && !v.is_boolean()) bad = true;
        // The time must also parse, since the second pass dereferences the result of parse_time
        // directly.
        if (key == "modifiedTime" && (!v.is_string() || !parse_time(v.get<std::string>()))) bad = true;
        if ((key == "appProperties" || key == "properties") && !v.is_object()) bad = true;
        if (bad) {
            send_error(call.res, 400, "invalid", "Invalid value for field " + key + ".", key);
            return false;
        }
        // The right to trash is needed only if the state would change. A body that repeats the
        // current value, as when a client sends back what it read, passes without it.
        if (key == "trashed" && !can_trash(item) && v.get<bool>() != item.explicitly_trashed) {
            insufficient(call, item.id);
            return false;
        }
        // Compares "will be a folder" with "is a folder": file to folder and folder to file are
        // refused, while one file type to another, or folder to folder, is fine.
        if (key == "mimeType" && !creating && (v.get<std::string>() == FOLDER_MIME) != is_folder(item)) {
            send_error(call.res, 400, "badRequest", "The mimeType of a folder cannot be changed.");
            return false;
        }
    }
    bool renamed = false;
    bool explicit_time = false;
    for (auto it = body.begin(); it != body.end(); ++it) {
        const auto& key = it.key();
        const auto& v = *it;
        // Sending the name the item already has is no rename, so it does not move the modification
        // time below.
        if (key == "name" && v.get<std::string>() != item.name) {
            item.name = v.get<std::string>();
            renamed = true;
        } else if (key == "mimeType" && !creating) {
            item.mime = v.get<std::string>();
        } else if (key == "description") {
            item.description = v.get<std::string>();
        } else if (key == "originalFilename") {
            item.original_filename = v.get<std::string>();
        } else if (key == "starred") {
            item.starred = v.get<bool>();
        } else if (key == "trashed") {
            bool t = v.get<bool>();
            // trashed_ms is touched only when the state really flips: trashing again keeps the
            // first time, and restoring sets it back to 0.
            if (t != item.explicitly_trashed) {
                item.explicitly_trashed = t;
                item.trashed_ms = t ? tick() : 0;
            }
        } else if (key == "modifiedTime") {
            item.modified_ms = *parse_time(v.get<std::string>());
            explicit_time = true;
        } else if (key == "createdTime" && creating && v.is_string()) {
            if (auto t = parse_time(v.get<std::string>())) item.created_ms = *t;
        } else if (key == "appProperties" || key == "properties") {
            auto& m = key == "appProperties" ? item.app_properties : item.properties;
            // The map is merged, not replaced. With {"a": "1", "b": "2"} stored, a body of {"a":
            // null, "c": 5} leaves b as it was, removes a and stores c as "5", since values that
            // are no strings are kept as their JSON text.
            for (auto p = v.begin(); p != v.end(); ++p) {
                if (p->is_null()) m.erase(p.key());
                else if (p->is_string()) m[p.key()] = p->get<std::string>();
                else m[p.key()] = p->dump();
            }
        } else if (key == "shortcutDetails" && creating && v.is_object()) {
            item.shortcut_target = v.value("targetId", "");
        }
    }
    // A rename counts as a modification unless the same body names a modifiedTime, which then
    // wins. Keys come in the object's own order, so both flags are collected first and judged
    // after the loop. For a new item this step is left out, as giving it its first name is no
    // change.
    if (renamed && !explicit_time && !creating) item.modified_ms = tick();
    item.last_modifier = me();
    return true;
}

// Works the new parent out in full before moving anything, so a refusal leaves the item where it
// was. set_parent runs only for a real change.
bool DriveEmulator::Impl::apply_parents(Call& call, Item& item, const std::string& add, const std::string& remove) {
    std::string parent;
    if (!resolve_parents(call, item, add, remove, parent)) return false;
    if (parent != item.parent) set_parent(item, parent);
    return true;
}

// Works out where an item would end up and writes it to parent, without touching the item.
// Removals come first, then additions. An item in A with add B and remove A has its parent cleared
// and then set to B; without the removal, B would be a second parent and is refused with 403.
bool DriveEmulator::Impl::resolve_parents(Call& call, const Item& item, const std::string& add,
                                          const std::string& remove, std::string& parent) {
    auto adds = split_list(add);
    auto removes = split_list(remove);
    parent = item.parent;
    for (const auto& r : removes)
        if (resolve(r) == parent) parent.clear();
    if (!adds.empty() && !can_move(item)) {
        insufficient(call, item.id);
        return false;
    }
    for (const auto& a : adds) {
        const Item* p = find(a);
        if (!p || !reachable(call, *p)) {
            send_error(call.res, 404, "notFound", file_not_found(a), "fileId");
            return false;
        }
        if (!is_folder(*p)) {
            send_error(call.res, 400, "badRequest", "The specified parent is not a folder.", "addParents");
            return false;
        }
        if (!can_edit(*p)) {
            insufficient(call, p->id);
            return false;
        }
        // Putting a folder below itself would close a loop, and walks up the parents, like the one
        // in the changes route, would not end.
        if (is_ancestor(item.id, p->id)) {
            send_error(call.res, 400, "badRequest", "The parent cannot be the item itself or one of its descendants.",
                       "addParents");
            return false;
        }
        // Adding the parent the item already has passes as no change. Adding two different folders
        // in one call fails at the second, as the first then stands in parent.
        if (!parent.empty() && parent != p->id) {
            send_error(call.res, 403, "cannotAddParent",
                       "Increasing the number of parents is not allowed. A file can only have one parent.");
            return false;
        }
        parent = p->id;
    }
    return true;
}

// Registers one handler for each method and path. The handlers capture this and share its maps, so
// each takes the mutex before it reads or changes them. check_auth gets false on the routes that
// read and true on those that write.
void DriveEmulator::Impl::install_drive_routes() {
    // ---- about ----------------------------------------------------------------------
    route("GET", R"(/drive/v3/about)", [this](Call& call) {
        if (!check_auth(call, false)) return;
        if (call.param("fields").empty())
            return send_error(call.res, 400, "required", "The 'fields' parameter is required for this method.",
                              "fields");
        std::lock_guard lock(mutex);
        Json quota = Json::object();
        // Usage is the sum of what the items take and a configured amount from elsewhere: with 100
        // bytes in items and 50 outside, usage is "150" and usageInDrive "100". The amounts are
        // sent as strings, and without a configured quota the limit is left out.
        auto in_drive = usage_in_drive(false);
        if (options.quota_limit) quota["limit"] = std::to_string(*options.quota_limit);
        quota["usage"] = std::to_string(in_drive + options.quota_usage_outside_drive);
        quota["usageInDrive"] = std::to_string(in_drive);
        quota["usageInDriveTrash"] = std::to_string(usage_in_drive(true));
        Json exports = Json::object();
        for (const auto& [k, v] : export_formats()) exports[k] = v;
        Json about = {{"kind", "drive#about"},
                      {"user", user_json(me())},
                      {"storageQuota", quota},
                      {"exportFormats", exports},
                      {"importFormats", Json::object()},
                      {"maxImportSizes", Json::object()},
                      {"maxUploadSize", "5497558138880"},
                      {"appInstalled", false},
                      {"canCreateDrives", true},
                      {"folderColorPalette", Json::array({"#8f8f8f", "#ac725e", "#4986e7"})}};
        send_resource(call, 200, about, "About", "");
    });

    // ---- files.list ------------------------------------------------------------------
    route("GET", R"(/drive/v3/files)", [this](Call& call) {
        if (!check_auth(call, false)) return;
        std::optional<FieldSelection> sel;
        // The mask, page size, query and sort keys are all checked before the mutex is taken, also
        // for a later page, where query and order no longer have an effect.
        if (!fields_for(call, "FileList", "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType)", sel))
            return;
        long long page_size = 100;
        if (call.has("pageSize")) {
            if (!parse_int(call.param("pageSize"), page_size) || page_size < 1 || page_size > 1000)
                return send_error(call.res, 400, "invalid",
                                  "Invalid value '" + call.param("pageSize") +
                                      "'. Values must be within the range: [1, 1000]",
                                  "pageSize");
        }
        std::unique_ptr<QueryExpr> query;
        if (!call.param("q").empty()) {
            query = parse_query(call.param("q"));
            if (!query) return send_error(call.res, 400, "invalid", "Invalid Value", "q");
        }
        struct OrderKey {
            std::string key;
            bool desc;
        };
        std::vector<OrderKey> order;
        for (const auto& part : split_list(call.param("orderBy"))) {
            // Each part is a key with an optional direction after a space: "modifiedTime desc"
            // splits at the first one. Without a space find gives npos and substr takes the whole
            // part. The trimming below allows several spaces between the two.
            auto sp = part.find(' ');
            OrderKey k{part.substr(0, sp), false};
            if (sp != std::string::npos) {
                auto dir = part.substr(sp + 1);
                while (!dir.empty() && dir.front() == ' ') dir.erase(dir.begin());
                if (dir == "desc") k.desc = true;
                else if (dir != "asc")
                    return send_error(call.res, 400, "invalid", "Invalid Value", "orderBy");
            }
            if (!ORDER_KEYS.count(k.key)) return send_error(call.res, 400, "invalid", "Invalid Value", "orderBy");
            order.push_back(k);
        }
        // Full-text results come in relevance order only.
        if (!order.empty() && query && query_uses_field(*query, "fullText"))
            return send_error(call.res, 400, "invalid",
                              "Sorting is not supported for queries with fullText terms. Results are always in "
                              "descending relevance order.",
                              "orderBy");
        auto spaces = call.param("spaces");
        // Shared-drive items are listed only for a caller that asks for them and supports them.
        const bool all_drives = call.all_drives && call.param("includeItemsFromAllDrives") == "true";
        const auto corpora = call.param("corpora");
        const auto drive_id = call.param("driveId");
        if (!corpora.empty() && corpora != "user" && corpora != "drive" && corpora != "allDrives" && corpora != "domain")
            return send_error(call.res, 400, "invalid", "Invalid Value", "corpora");
        // The two sides must agree: a driveId needs corpora=drive, and corpora=drive needs a
        // driveId. Either one alone makes the comparison true and ends in 400.
        if ((corpora == "drive") != !drive_id.empty())
            return send_error(call.res, 400, "invalid",
                              "The driveId parameter must be specified if and only if corpora is set to drive.",
                              "driveId");
        if ((corpora == "drive" || corpora == "allDrives") && !all_drives)
            return send_error(call.res, 403, "teamDriveItemsRequired",
                              "The includeItemsFromAllDrives and supportsAllDrives parameters must be set to true "
                              "when corpora is " + corpora + ".",
                              "includeItemsFromAllDrives");
        // Points to the part of the mask under "files", which file_json gets for each item; it
        // stays null if the mask takes everything or does not name files. It points into sel,
        // which lives until the handler returns, and sel is still applied to the finished reply.
        const FieldSelection* file_sel = nullptr;
        if (!sel->all) {
            auto f = sel->children.find("files");
            if (f != sel->children.end()) file_sel = &f->second;
        }

        std::lock_guard lock(mutex);
        // A shared drive that does not exist and one the user has no role in are answered alike.
        if (!drive_id.empty() && (!drives.count(drive_id) || member_role(drive_id).empty()))
            return drive_not_found(call, drive_id);
        // A page token is "<key>.<offset>": the key names a saved list of ids, the offset the next
        // position in it. "abc.100" goes on at the 101st id of list abc. As the offset is in the
        // token and not in the cursor, the same page can be asked for again.
        std::shared_ptr<ListCursor> cursor;
        std::size_t offset = 0;
        std::string cursor_key;
        if (call.has("pageToken")) {
            auto token = call.param("pageToken");
            auto dot = token.rfind('.');
            long long off = 0;
            if (dot != std::string::npos && parse_int(token.substr(dot + 1), off) && off >= 0) {
                cursor_key = token.substr(0, dot);
                auto it = cursors.find(cursor_key);
                if (it != cursors.end()) {
                    cursor = it->second;
                    offset = static_cast<std::size_t>(off);
                }
            }
            // Covers a token without a dot, a bad offset and a key that is unknown or has been
            // dropped: cursor is set only if everything fits.
            if (!cursor) return send_error(call.res, 400, "invalid", "Invalid Value", "pageToken");
        } else {
            cursor = std::make_shared<ListCursor>();
            // With a spaces value that does not mention drive, the cursor stays empty and the
            // reply is an empty list, not an error.
            if (spaces.empty() || spaces.find("drive") != std::string::npos) {
                // A query that names a parent needs only that folder's children.
                const QueryExpr* parent_term = nullptr;
                // Only a narrowing of the search. It is taken when the parents term stands alone
                // or directly under the outermost "and", where every match must satisfy it. Under
                // an "or" or a "not" it would lose results, so those queries go through all items.
                // The whole query is still evaluated for each candidate.
                if (query && query->kind == QueryExpr::Kind::Term && query->term.op == "in" &&
                    query->term.field == "parents")
                    parent_term = query.get();
                if (query && query->kind == QueryExpr::Kind::And)
                    for (const auto& k : query->kids)
                        if (k->kind == QueryExpr::Kind::Term && k->term.op == "in" && k->term.field == "parents")
                            parent_term = k.get();
                std::vector<const Item*> candidates;
                if (parent_term) {
                    auto kit = kids.find(resolve(parent_term->term.value));
                    if (kit != kids.end())
                        for (const auto& id : kit->second)
                            if (const Item* it = find(id)) candidates.push_back(it);
                } else {
                    for (const auto& [id, item] : items) candidates.push_back(&item);
                    // Puts the items in the order of their seq, so an unsorted listing does not
                    // follow the map's order of ids.
                    std::sort(candidates.begin(), candidates.end(),
                              [](const Item* a, const Item* b) { return a->seq < b->seq; });
                }
                // Decides a single comparison of the query for one item; evaluate_query calls it
                // for the terms and joins the answers. A field not handled here matches nothing.
                auto term = [&](const Item& item, const QueryTerm& t) -> bool {
                    bool eq = t.op == "=" || t.op == "in" || t.op == "has" || t.op == "contains";
                    auto cmp_str = [&](const std::string& v) { return eq ? v == t.value : v != t.value; };
                    // Works for = and != alike. For "trashed != true" on an item not in the trash,
                    // v equals the value: false, the operator is "=": false, and false == false
                    // makes it a match.
                    auto cmp_bool = [&](bool v) { return (v == (t.value == "true")) == (t.op == "="); };
                    auto cmp_time = [&](std::int64_t v) {
                        auto q = *parse_time(t.value);
                        if (t.op == "<") return v < q;
                        if (t.op == "<=") return v <= q;
                        if (t.op == ">") return v > q;
                        if (t.op == ">=") return v >= q;
                        if (t.op == "=") return v == q;
                        return v != q;
                    };
                    if (t.field == "parents") return item.parent == resolve(t.value);
                    if (t.field == "owners") return item.owner == (t.value == "me" ? me() : t.value);
                    // The owner counts as reader and writer. Beyond that only permissions of type
                    // user with this address are looked at, inherited ones included; access
                    // through a group, a domain or "anyone" does not match. Any role makes a
                    // reader, but a writer needs writer or owner.
                    if (t.field == "writers" || t.field == "readers") {
                        std::string email = t.value == "me" ? me() : t.value;
                        if (item.owner == email) return true;
                        for (const auto& p : effective_permissions(item, nullptr))
                            if (p.type == "user" && p.email == email &&
                                (t.field == "readers" || p.role == "writer" || p.role == "owner"))
                                return true;
                        return false;
                    }
                    if (t.field == "name")
                        return t.op == "contains" ? name_contains(item.name, t.value) : cmp_str(item.name);
                    if (t.field == "mimeType")
                        return t.op == "contains" ? item.mime.find(t.value) != std::string::npos : cmp_str(item.mime);
                    if (t.field == "fullText")
                        return name_contains(item.name, t.value) ||
                               to_lower(item.description).find(to_lower(t.value)) != std::string::npos;
                    if (t.field == "trashed") return cmp_bool(is_trashed(item));
                    if (t.field == "starred") return cmp_bool(item.starred);
                    if (t.field == "sharedWithMe") return cmp_bool(shared_with_me(item));
                    if (t.field == "modifiedTime" || t.field == "modifiedByMeTime" || t.field == "viewedByMeTime")
                        return cmp_time(item.modified_ms);
                    if (t.field == "createdTime") return cmp_time(item.created_ms);
                    // Zero stands for no sharing time, so such an item matches with no operator,
                    // not even "<", where 0 would otherwise be earlier than any recent date.
                    if (t.field == "sharedWithMeTime") return item.shared_ms && cmp_time(item.shared_ms);
                    if (t.field == "appProperties" || t.field == "properties") {
                        const auto& m = t.field == "appProperties" ? item.app_properties : item.properties;
                        auto f = m.find(t.key);
                        return f != m.end() && f->second == t.value;
                    }
                    return false;
                };
                std::vector<const Item*> result;
                for (const Item* it : candidates) {
                    if (is_top(*it) || !visible(*it)) continue;
                    // Two rules in one: an item of a shared drive is dropped unless all drives
                    // were asked for, and an item outside shared drives is dropped when a single
                    // drive is being listed.
                    if (!it->drive_id.empty() ? !all_drives : corpora == "drive") continue;
                    if (!drive_id.empty() && it->drive_id != drive_id) continue;
                    if (query && !evaluate_query(*query, [&](const QueryTerm& t) { return term(*it, t); })) continue;
                    result.push_back(it);
                }
                if (!order.empty()) {
                    // The sort is stable, so items equal in every key keep the order in which the
                    // candidates were gathered. Keys are tried in the order given and the first
                    // difference decides.
                    std::stable_sort(result.begin(), result.end(), [&](const Item* a, const Item* b) {
                        for (const auto& k : order) {
                            int c = 0;
                            // Ascending puts folders first, and starred items likewise, so
                            // "folder,name" lists folders by name and then files by name. "folder
                            // desc" turns this round.
                            if (k.key == "folder") c = (is_folder(*a) == is_folder(*b)) ? 0 : (is_folder(*a) ? -1 : 1);
                            else if (k.key == "name") c = alpha_compare(a->name, b->name);
                            else if (k.key == "name_natural") c = natural_compare(a->name, b->name);
                            else if (k.key == "modifiedTime" || k.key == "modifiedByMeTime" ||
                                     k.key == "viewedByMeTime" || k.key == "recency")
                                c = a->modified_ms < b->modified_ms ? -1 : (a->modified_ms > b->modified_ms ? 1 : 0);
                            else if (k.key == "createdTime")
                                c = a->created_ms < b->created_ms ? -1 : (a->created_ms > b->created_ms ? 1 : 0);
                            else if (k.key == "quotaBytesUsed") c = a->size < b->size ? -1 : (a->size > b->size ? 1 : 0);
                            else if (k.key == "starred") c = a->starred == b->starred ? 0 : (a->starred ? -1 : 1);
                            else if (k.key == "sharedWithMeTime")
                                c = a->shared_ms < b->shared_ms ? -1 : (a->shared_ms > b->shared_ms ? 1 : 0);
                            if (k.desc) c = -c;
                            if (c != 0) return c < 0;
                        }
                        return false;
                    });
                }
                cursor->ids.reserve(result.size());
                // Ids are saved rather than pointers, since an item may be deleted before the next
                // page is fetched; each id is looked up again when its page is built.
                for (const Item* it : result) cursor->ids.push_back(it->id);
            }
        }
        std::size_t take = static_cast<std::size_t>(page_size);
        // The configured maximum can only shrink a page: a request for 1000 under a maximum of 2
        // gets 2 files and a token, which lets a client's paging be tried with few files.
        if (options.max_page_size > 0) take = std::min(take, static_cast<std::size_t>(options.max_page_size));
        Json files = Json::array();
        std::size_t pos = offset;
        // pos counts ids looked at, files counts those returned. With a page of 2 and the second
        // id gone, the page holds the first and third, and the token goes on at offset 3.
        for (; pos < cursor->ids.size() && files.size() < take; ++pos) {
            const Item* it = find(cursor->ids[pos]);
            if (!it || !visible(*it)) continue;  // gone since the first page
            files.push_back(file_json(*it, file_sel));
        }
        Json out = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
        if (pos < cursor->ids.size()) {
            // A cursor is stored only once a second page is needed, and later pages keep the same
            // key. Beyond 256 stored cursors the one saved first is dropped, and its tokens are
            // answered with 400 from then on.
            if (cursor_key.empty()) {
                cursor_key = ids.token(24);
                cursors[cursor_key] = cursor;
                cursor_order.push_back(cursor_key);
                while (cursor_order.size() > 256) {
                    cursors.erase(cursor_order.front());
                    cursor_order.pop_front();
                }
            }
            out["nextPageToken"] = cursor_key + "." + std::to_string(pos);
        }
        out["files"] = std::move(files);
        send_json(call.res, 200, sel->apply(out));
    });

    // ---- files.create (metadata only) --------------------------------------------------
    route("POST", R"(/drive/v3/files)", [this](Call& call) {
        if (!check_auth(call, true)) return;
        Json body;
        if (!parse_body(call, body)) return;
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "File", "kind,id,name,mimeType", sel)) return;
        std::lock_guard lock(mutex);
        // The default that create_parent leaves in place when the body names no parent.
        std::string parent = root;
        if (!create_parent(call, body, parent)) return;
        std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>()
                                                                            : "Untitled";
        // A given type wins; otherwise it is guessed from the name, and without a name it is plain
        // bytes. The name "Untitled" made up above is not used for guessing.
        std::string mime = body.contains("mimeType") && body["mimeType"].is_string()
                               ? body["mimeType"].get<std::string>()
                               : (body.contains("name") ? mime_for_name(name) : "application/octet-stream");
        Item probe;
        probe.owner = me();
        probe.mime = mime;
        Json rest = body;
        rest.erase("mimeType");
        // Validated on a scratch item first, so a refused body creates nothing.
        if (!apply_metadata(call, probe, rest, true)) return;
        Item& item = create_item(name, mime, parent, me());
        // The same body has just passed on the probe under the same lock, so the result is not
        // looked at again.
        apply_metadata(call, item, rest, true);
        // Items with content of their own start as a real empty file, with the checksum of no
        // bytes and size 0, so they can be downloaded before anything is uploaded. Native items
        // have no such bytes.
        if (!is_native(item)) {
            item.content = new_content_path(item.id);
            std::ofstream(item.content, std::ios::binary).flush();
            item.md5 = md5_hex("");
            item.size = 0;
            item.head_revision = "0B" + ids.token(30);
        }
        // Logged only when the item is complete, after its content fields are filled in.
        record_change(item.id);
        send_json(call.res, 200, sel->apply(file_json(item)));
    });

    // ---- files.get (metadata or media) -----------------------------------------------------
    auto get_handler = [this](Call& call) {
        // Serves both the plain and the download path. It is alt=media that decides between bytes
        // and metadata, not the path, and the field mask is looked at only for metadata.
        if (!check_auth(call, false)) return;
        auto id = call.req.matches[1].str();
        std::unique_lock lock(mutex);
        const Item* item = visible_item(call, id);
        if (!item) return;
        if (call.param("alt") == "media") return serve_media(call, *item);
        send_resource(call, 200, file_json(*item), "File", "kind,id,name,mimeType");
    };
    route("GET", R"(/drive/v3/files/([^/]+))", get_handler);
    route("GET", R"(/download/drive/v3/files/([^/]+))", get_handler);

    // ---- files.update (metadata) -----------------------------------------------------------
    route("PATCH", R"(/drive/v3/files/([^/]+))", [this](Call& call) {
        if (!check_auth(call, true)) return;
        auto id = call.req.matches[1].str();
        Json body;
        if (!parse_body(call, body)) return;
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "File", "kind,id,name,mimeType", sel)) return;
        std::lock_guard lock(mutex);
        Item* item = writable_item(call, id);
        if (!item) return;
        if (is_top(*item) && !body.empty())
            return send_error(call.res, 403, "cannotModifyRoot", "The root folder cannot be modified.");
        bool was_trashed = is_trashed(*item);
        // apply_metadata changes the item before the parents are judged, so this copy is needed to
        // take the changes back if the move is refused. A request that renames and moves therefore
        // does both or neither. A failure in apply_metadata itself needs no undo.
        Item before = *item;
        if (!apply_metadata(call, *item, body, false)) return;
        if (!apply_parents(call, *item, call.param("addParents"), call.param("removeParents"))) {
            *item = before;
            return;
        }
        item->version++;
        // Moving a folder, or taking it in or out of the trash, also alters things for what lies
        // inside, so the whole subtree is logged. A mere rename of a folder logs the folder alone.
        if (is_folder(*item) && (is_trashed(*item) != was_trashed || item->parent != before.parent))
            record_subtree_change(item->id);
        else
            record_change(item->id);
        send_json(call.res, 200, sel->apply(file_json(*item)));
    });

    // ---- files.delete / emptyTrash ------------------------------------------------------------
    route("DELETE", R"(/drive/v3/files/trash)", [this](Call& call) {
        if (!check_auth(call, true)) return;
        std::lock_guard lock(mutex);
        // The ids are gathered first because deleting while walking through items would upset the
        // loop. An item may also be gone by its turn, for instance along with a folder deleted
        // before it, so each id is looked up again.
        std::vector<std::string> doomed;
        for (const auto& [id, item] : items)
            if (item.owner == me() && item.explicitly_trashed) doomed.push_back(id);
        for (const auto& id : doomed)
            if (find(id)) delete_item(id);
        call.res.status = 204;
    });
    // This pattern matches "/files/trash" too, which is why the route for emptying the trash is
    // registered before it.
    route("DELETE", R"(/drive/v3/files/([^/]+))", [this](Call& call) {
        if (!check_auth(call, true)) return;
        auto id = call.req.matches[1].str();
        std::lock_guard lock(mutex);
        Item* item = visible_item(call, id);
        if (!item) return;
        if (is_top(*item)) return send_error(call.res, 403, "cannotDeleteRoot", "The root folder cannot be deleted.");
        if (!can_delete(*item)) return insufficient(call, item->id);
        delete_item(item->id);
        call.res.status = 204;
    });

    // ---- files.copy --------------------------------------------------------------------------------
    route("POST", R"(/drive/v3/files/([^/]+)/copy)", [this](Call& call) {
        if (!check_auth(call, true)) return;
        auto id = call.req.matches[1].str();
        Json body;
        if (!parse_body(call, body)) return;
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "File", "kind,id,name,mimeType", sel)) return;
        std::lock_guard lock(mutex);
        const Item* src = visible_item(call, id);
        if (!src) return;
        if (is_folder(*src))
            return send_error(call.res, 403, "cannotCopyFile", "This file cannot be copied by the user.");
        std::string parent;
        // An explicit parent is checked like any other target. Without one the copy goes next to
        // its source if the user may edit that folder, and to the root if not, as for a file
        // shared from someone else's folder.
        if (body.contains("parents") && body["parents"].is_array() && !body["parents"].empty()) {
            if (body["parents"].size() > 1)
                return send_error(call.res, 403, "cannotAddParent",
                                  "Increasing the number of parents is not allowed. A file can only have one parent.");
            auto pid = body["parents"][0].is_string() ? body["parents"][0].get<std::string>() : std::string();
            const Item* p = find(pid);
            if (!p || !reachable(call, *p)) return send_error(call.res, 404, "notFound", file_not_found(pid), "fileId");
            if (!is_folder(*p)) return send_error(call.res, 400, "badRequest", "The specified parent is not a folder.");
            if (!can_edit(*p)) return insufficient(call, p->id);
            parent = p->id;
        } else {
            const Item* p = src->parent.empty() ? nullptr : find(src->parent);
            parent = (p && can_edit(*p)) ? p->id : root;
        }
        Json rest = body;
        rest.erase("parents");
        // A scratch copy owned by the user takes the body first, so a refused request creates no
        // item. The parents were settled above and are taken out of the body.
        Item probe = *src;
        probe.owner = me();
        if (!apply_metadata(call, probe, rest, true)) return;
        // The fields below are read from this copy, so they do not depend on src once create_item
        // has added to the item store.
        Item copy_of = *src;
        // Unnamed copies are called as Drive calls them.
        Item& item = create_item("Copy of " + src->name, src->mime, parent, me());
        // What the copy takes over is listed here one by one. The star and the permissions are not
        // on the list, so they do not pass from the source to the copy.
        item.size = copy_of.size;
        item.md5 = copy_of.md5;
        item.export_size = copy_of.export_size;
        item.description = copy_of.description;
        item.app_properties = copy_of.app_properties;
        item.properties = copy_of.properties;
        item.shortcut_target = copy_of.shortcut_target;
        if (!copy_of.content.empty()) {
            // The bytes are copied to a file of their own, so a later change of either item leaves
            // the other alone.
            item.content = new_content_path(item.id);
            std::error_code ec;
            std::filesystem::copy_file(copy_of.content, item.content, ec);
            if (ec) {
                items.erase(item.id);
                return send_error(call.res, 500, "backendError", "Internal Error");
            }
            item.head_revision = "0B" + ids.token(30);
        }
        // The body comes last so that it wins over what was copied: a name replaces "Copy of ...",
        // and properties are merged into those of the source.
        apply_metadata(call, item, rest, true);
        record_change(item.id);
        send_json(call.res, 200, sel->apply(file_json(item)));
    });

    // ---- files.export ----------------------------------------------------------------------------
    route("GET", R"(/drive/v3/files/([^/]+)/export)", [this](Call& call) {
        if (!check_auth(call, false)) return;
        auto id = call.req.matches[1].str();
        auto target = call.param("mimeType");
        call.all_drives = true;  // files.export has no supportsAllDrives: it reaches every drive
        if (target.empty())
            return send_error(call.res, 400, "required", "Required parameter: mimeType", "mimeType");
        std::lock_guard lock(mutex);
        const Item* item = visible_item(call, id);
        if (!item) return;
        // Two refusals: 403 if the item's type cannot be exported at all, as for an ordinary file,
        // and 400 if it can but not to the requested type.
        auto f = export_formats().find(item->mime);
        if (f == export_formats().end())
            return send_error(call.res, 403, "fileNotExportable", "Export only supports Docs Editors files.");
        if (std::find(f->second.begin(), f->second.end(), target) == f->second.end())
            return send_error(call.res, 400, "badRequest", "The requested conversion is not supported.", "mimeType");
        // Exactly 10 MiB (10485760 bytes) still passes, one byte more is refused. Items without an
        // export_size are not limited.
        if (item->export_size && *item->export_size > EXPORT_LIMIT)
            return send_error(call.res, 403, "exportSizeLimitExceeded", "This file is too large to be exported.");
        call.res.status = 200;
        call.res.set_content(export_bytes(*item, target), target);
    });

    // ---- permissions -------------------------------------------------------------------------------
    route("GET", R"(/drive/v3/files/([^/]+)/permissions)", [this](Call& call) {
        if (!check_auth(call, false)) return;
        auto id = call.req.matches[1].str();
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "PermissionList", "kind,nextPageToken,permissions(kind,id,type,role)", sel)) return;
        long long page_size = 100;
        if (call.has("pageSize") &&
            (!parse_int(call.param("pageSize"), page_size) || page_size < 1 || page_size > 100))
            return send_error(call.res, 400, "invalid",
                              "Invalid value '" + call.param("pageSize") + "'. Values must be within the range: [1, 100]",
                              "pageSize");
        // Unlike the tokens of files.list, this one is the bare position, and the permissions are
        // worked out anew for each page. With 5 permissions and pages of 2 the tokens are "2" and
        // "4".
        long long offset = 0;
        if (call.has("pageToken") && (!parse_int(call.param("pageToken"), offset) || offset < 0))
            return send_error(call.res, 400, "invalid", "Invalid Value", "pageToken");
        std::lock_guard lock(mutex);
        const Item* item = visible_item(call, id);
        if (!item) return;
        // Runs parallel to perms: from[i] belongs to perms[i], so the two must be indexed together
        // and neither sorted or filtered alone.
        std::vector<std::string> from;
        auto perms = effective_permissions(*item, &from);
        Json list = Json::array();
        std::size_t pos = static_cast<std::size_t>(offset);
        for (; pos < perms.size() && list.size() < static_cast<std::size_t>(page_size); ++pos)
            list.push_back(permission_json(perms[pos], from[pos]));
        Json out = {{"kind", "drive#permissionList"}, {"permissions", list}};
        if (pos < perms.size()) out["nextPageToken"] = std::to_string(pos);
        send_json(call.res, 200, sel->apply(out));
    });
    route("GET", R"(/drive/v3/files/([^/]+)/permissions/([^/]+))", [this](Call& call) {
        if (!check_auth(call, false)) return;
        auto id = call.req.matches[1].str();
        auto pid = call.req.matches[2].str();
        std::lock_guard lock(mutex);
        const Item* item = visible_item(call, id);
        if (!item) return;
        std::vector<std::string> from;
        auto perms = effective_permissions(*item, &from);
        // Searches the effective permissions, so an inherited one is found by its id too, though
        // PATCH and DELETE act only on the item's own.
        for (std::size_t i = 0; i < perms.size(); ++i)
            if (perms[i].id == pid)
                return send_resource(call, 200, permission_json(perms[i], from[i]), "Permission", "kind,id,type,role");
        send_error(call.res, 404, "notFound", "Permission not found: " + pid + ".", "permissionId");
    });
    route("POST", R"(/drive/v3/files/([^/]+)/permissions)", [this](Call& call) {
        if (!check_auth(call, true)) return;
        auto id = call.req.matches[1].str();
        Json body;
        if (!parse_body(call, body)) return;
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "Permission", "kind,id,type,role", sel)) return;
        // The checks run in a fixed order and the first failure is the one reported: type, role,
        // then the address or domain the type calls for, then parameters that do not go with the
        // type. All of them come before the lock and the item lookup, so a malformed request to an
        // unknown file gets 400 and not 404.
        auto type = body.value("type", "");
        auto role = body.value("role", "");
        static const std::set<std::string> types = {"user", "group", "domain", "anyone"};
        static const std::set<std::string> roles = {"owner", "organizer", "fileOrganizer", "writer", "commenter", "reader"};
        if (type.empty()) return send_error(call.res, 400, "required", "Permission type field required", "permission.type");
        if (!types.count(type)) return send_error(call.res, 400, "invalid", "Invalid permission type.", "permission.type");
        if (role.empty()) return send_error(call.res, 400, "required", "Permission role field required", "permission.role");
        if (!roles.count(role)) return send_error(call.res, 400, "invalid", "Invalid permission role.", "permission.role");
        if ((type == "user" || type == "group") && body.value("emailAddress", "").empty())
            return send_error(call.res, 400, "required", "Permission emailAddress field required", "permission.emailAddress");
        if (type == "domain" && body.value("domain", "").empty())
            return send_error(call.res, 400, "required", "Permission domain field required", "permission.domain");
        if (body.contains("allowFileDiscovery") && type != "domain" && type != "anyone")
            return send_error(call.res, 400, "invalid",
                              "allowFileDiscovery is only allowed for permissions of type domain or anyone.",
                              "permission.allowFileDiscovery");
        if (call.has("sendNotificationEmail") && type != "user" && type != "group")
            return send_error(call.res, 400, "invalidSharingRequest",
                              "Bad Request. User message: \"sendNotificationEmail is only allowed for users and groups.\"",
                              "sendNotificationEmail");
        // Ownership is never handed over by the role alone; the request has to confirm it with
        // transferOwnership=true.
        if (role == "owner" && call.param("transferOwnership") != "true")
            return send_error(call.res, 403, "consentRequiredForOwnershipTransfer",
                              "The transferOwnership parameter must be enabled when the permission role is 'owner'.",
                              "transferOwnership");
        std::lock_guard lock(mutex);
        Item* item = writable_item(call, id);
        if (!item) return;
        if (role == "owner") {
            // Ownership moves; the previous owner keeps write access.
            Json prev = {{"type", "user"}, {"role", "writer"}, {"emailAddress", item->owner}};
            std::string new_owner = body.value("emailAddress", "");
            // A permission the new owner had on this item is removed, since ownership now covers
            // it and the person would otherwise be listed twice. The entry for the previous owner
            // was built above, before item->owner is overwritten.
            item->permissions.erase(std::remove_if(item->permissions.begin(), item->permissions.end(),
                                                   [&](const Permission& p) { return p.email == new_owner; }),
                                    item->permissions.end());
            auto old_owner = item->owner;
            item->owner = new_owner;
            add_permission(*item, prev);
            (void)old_owner;
            item->version++;
            record_change(item->id);
            return send_json(call.res, 200, sel->apply(permission_json(owner_permission(*item), "")));
        }
        auto pid = add_permission(*item, body);
        item->version++;
        // What lies below inherits the permission, so the whole subtree is logged and not just the
        // item.
        record_subtree_change(item->id);
        for (const auto& p : item->permissions)
            if (p.id == pid) return send_json(call.res, 200, sel->apply(permission_json(p, "")));
    });
    route("PATCH", R"(/drive/v3/files/([^/]+)/permissions/([^/]+))", [this](Call& call) {
        if (!check_auth(call, true)) return;
        auto id = call.req.matches[1].str();
        auto pid = call.req.matches[2].str();
        Json body;
        if (!parse_body(call, body)) return;
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "Permission", "kind,id,type,role", sel)) return;
        std::lock_guard lock(mutex);
        Item* item = writable_item(call, id);
        if (!item) return;
        // Goes through the item's own permissions only, so the id of an inherited one ends in the
        // 404 below. The role is the one field taken from the body.
        for (auto& p : item->permissions) {
            if (p.id != pid) continue;
            if (body.contains("role") && body["role"].is_string()) p.role = body["role"].get<std::string>();
            item->version++;
            record_subtree_change(item->id);
            return send_json(call.res, 200, sel->apply(permission_json(p, "")));
        }
        send_error(call.res, 404, "notFound", "Permission not found: " + pid + ".", "permissionId");
    });
    route("DELETE", R"(/drive/v3/files/([^/]+)/permissions/([^/]+))", [this](Call& call) {
        if (!check_auth(call, true)) return;
        auto id = call.req.matches[1].str();
        auto pid = call.req.matches[2].str();
        std::lock_guard lock(mutex);
        Item* item = writable_item(call, id);
        if (!item) return;
        // The owner's permission is made from item->owner and not kept in the list below, so it
        // needs a test of its own.
        if (pid == owner_permission(*item).id)
            return send_error(call.res, 403, "cannotDeletePermission", "The owner of a file cannot be removed.");
        auto before = item->permissions.size();
        item->permissions.erase(std::remove_if(item->permissions.begin(), item->permissions.end(),
                                               [&](const Permission& p) { return p.id == pid; }),
                                item->permissions.end());
        // An unchanged count means the item has no such permission itself. The effective list then
        // tells an inherited one (403, to be removed where it was given) from an unknown id (404).
        // Neither case raises the version or logs a change.
        if (before == item->permissions.size()) {
            std::vector<std::string> from;
            for (const auto& p : effective_permissions(*item, &from))
                if (p.id == pid)
                    return send_error(call.res, 403, "cannotDeletePermission",
                                      "An inherited permission cannot be removed from this item.");
            return send_error(call.res, 404, "notFound", "Permission not found: " + pid + ".", "permissionId");
        }
        item->version++;
        record_subtree_change(item->id);
        call.res.status = 204;
    });

    // ---- changes -----------------------------------------------------------------------------------
    // One log for all: a shared drive's own log (driveId) is the part of it
    // that concerns the drive; tokens are opaque to callers either way.
    route("GET", R"(/drive/v3/changes/startPageToken)", [this](Call& call) {
        if (!check_auth(call, false)) return;
        auto drive_id = call.param("driveId");
        std::lock_guard lock(mutex);
        if (!drive_id.empty() && (!call.all_drives || !drives.count(drive_id) || member_role(drive_id).empty()))
            return drive_not_found(call, drive_id);
        // The token is the number the next change will get: after 41 changes it is "42", and
        // listing from there gives nothing until something new happens.
        send_resource(call, 200,
                      {{"kind", "drive#startPageToken"}, {"startPageToken", std::to_string(change_counter + 1)}},
                      "StartPageToken", "kind,startPageToken");
    });
    route("GET", R"(/drive/v3/changes)", [this](Call& call) {
        if (!check_auth(call, false)) return;
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "ChangeList", "kind,nextPageToken,newStartPageToken,changes(kind,changeType,removed,fileId,time,type,file(kind,id,name,mimeType))", sel))
            return;
        if (!call.has("pageToken"))
            return send_error(call.res, 400, "required", "Required parameter: pageToken", "pageToken");
        long long token = 0;
        long long page_size = 100;
        if (call.has("pageSize") &&
            (!parse_int(call.param("pageSize"), page_size) || page_size < 1 || page_size > 1000))
            return send_error(call.res, 400, "invalid",
                              "Invalid value '" + call.param("pageSize") + "'. Values must be within the range: [1, 1000]",
                              "pageSize");
        // Removed entries are included unless the caller says "false" outright; any other value,
        // or none, keeps them.
        bool include_removed = call.param("includeRemoved") != "false";
        bool restrict_to_my_drive = call.param("restrictToMyDrive") == "true";
        const bool all_drives = call.all_drives && call.param("includeItemsFromAllDrives") == "true";
        const auto drive_id = call.param("driveId");
        if (!drive_id.empty() && call.all_drives && !all_drives)
            return send_error(call.res, 403, "teamDriveItemsRequired",
                              "The includeItemsFromAllDrives and supportsAllDrives parameters must be set to true "
                              "when driveId is set.",
                              "includeItemsFromAllDrives");
        const FieldSelection* file_sel = nullptr;
        if (!sel->all) {
            // The mask for a file sits two levels down, as in changes(file(id)). If either level
            // is missing, or "changes" is taken whole, the pointer stays null.
            auto c = sel->children.find("changes");
            if (c != sel->children.end() && !c->second.all) {
                auto f = c->second.children.find("file");
                if (f != c->second.children.end()) file_sel = &f->second;
            }
        }
        std::lock_guard lock(mutex);
        if (!drive_id.empty() && (!call.all_drives || !drives.count(drive_id) || member_role(drive_id).empty()))
            return drive_not_found(call, drive_id);
        // One past the last change is allowed, as that is what startPageToken hands out: with 41
        // changes, 1 to 42 are valid. This is tested under the lock because change_counter is
        // shared.
        if (!parse_int(call.param("pageToken"), token) || token < 1 || token > change_counter + 1)
            return send_error(call.res, 400, "invalid", "Invalid Value", "pageToken");
        Json list = Json::array();
        // Starts at the first change numbered token or higher, so the number itself need not be in
        // the log.
        auto it = changes.lower_bound(token);
        std::size_t take = static_cast<std::size_t>(page_size);
        if (options.max_page_size > 0) take = std::min(take, static_cast<std::size_t>(options.max_page_size));
        // Entries skipped below do not use up the page, so it fills with changes the caller may
        // see. The loop can still stop before entries that are all skipped later, in which case
        // the next page is empty.
        for (; it != changes.end() && list.size() < take; ++it) {
            const auto& ch = it->second;
            // Shared-drive entries: in their drive's log, or in the user's when asked for all drives.
            if (!drive_id.empty() ? ch.drive_id != drive_id || ch.file_id.empty()
                                  : !ch.drive_id.empty() && (!all_drives || restrict_to_my_drive))
                continue;
            // Membership is judged now, not when the change was made: someone who has lost their
            // role in a drive no longer gets its entries.
            if (!ch.drive_id.empty() && member_role(ch.drive_id).empty()) continue;
            if (ch.file_id.empty()) {  // the shared drive itself
                Json c = {{"kind", "drive#change"}, {"changeType", "drive"}, {"type", "drive"},
                          {"time", format_time(ch.time_ms)}, {"removed", false},
                          {"driveId", ch.drive_id}, {"teamDriveId", ch.drive_id},
                          {"drive", drive_json(drives.at(ch.drive_id))}};
                list.push_back(c);
                continue;
            }
            // The entry carries the item as it is at this moment. An item that has since been
            // deleted, or that the user can no longer see, is therefore reported as removed even
            // if the logged change was an edit.
            const Item* item = ch.removed ? nullptr : find(ch.file_id);
            bool removed = !item || !visible(*item);
            if (removed && !include_removed) continue;
            // Someone else's file counts as part of My Drive only if a walk up its parents comes
            // to the root; a file that is merely shared with the user is skipped.
            if (item && !removed && restrict_to_my_drive && item->owner != me()) {
                bool in_my_drive = false;
                for (const Item* cur = item; cur && !cur->parent.empty(); cur = find(cur->parent))
                    if (cur->parent == root) in_my_drive = true;
                if (!in_my_drive) continue;
            }
            Json c = {{"kind", "drive#change"}, {"changeType", "file"}, {"type", "file"},
                      {"time", format_time(ch.time_ms)}, {"removed", removed}, {"fileId", ch.file_id}};
            if (!removed) c["file"] = file_json(*item, file_sel);
            list.push_back(c);
        }
        Json out = {{"kind", "drive#changeList"}};
        // Exactly one of the two tokens is sent. If the page ended early, nextPageToken is the
        // number of the first change not yet looked at. At the end of the log, newStartPageToken
        // is one past the last change and is what the client keeps for its next poll.
        if (it != changes.end()) out["nextPageToken"] = std::to_string(it->first);
        else out["newStartPageToken"] = std::to_string(change_counter + 1);
        out["changes"] = list;
        send_json(call.res, 200, sel->apply(out));
    });
}

}  // namespace drive_emulator
