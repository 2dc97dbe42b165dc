// Shared drives: drives.create, drives.list and drives.get, and the drives
// themselves as the signed-in user sees them.
#include <algorithm>

#include "drive_emulator/impl.h"

namespace drive_emulator {

// The lookup route sends this both for an unknown ID and for a drive the user is not a member of,
// so the two look the same to the client.
void drive_not_found(Call& call, const std::string& id) {
    send_error(call.res, 404, "notFound", "Shared drive not found: " + id, "driveId");
}

// Builds a drive and its root folder and returns a reference to the stored drive, so the caller's
// later edits take effect. others maps an email to a role; an empty my_role adds no membership for
// the signed-in user, and an empty id asks for a generated one. Throws invalid_argument when the
// ID is taken.
SharedDrive& DriveEmulator::Impl::create_drive(const std::string& name, const std::string& my_role,
                                               const std::map<std::string, std::string>& others,
                                               const std::string& id) {
    SharedDrive d;
    // Shared-drive IDs look like Google's: "0A", random letters, "Uk9PVA".
    d.id = id.empty() ? "0A" + ids.token(13) + "Uk9PVA" : id;
    // The ID has to be free in both maps, because the drive and its root folder share it. Checking
    // before anything is stored leaves no half-made drive behind.
    if (items.count(d.id) || drives.count(d.id)) throw std::invalid_argument("duplicate id " + d.id);
    d.name = name;
    d.members = others;
    // Set after others is copied, so my_role overrides an entry for the signed-in user there.
    if (!my_role.empty()) d.members[me()] = my_role;
    d.created_ms = tick();
    d.seq = next_seq++;
    // The drive's root folder: same ID and name, no owner, no parent.
    Item r;
    r.id = d.id;
    r.name = name;
    r.mime = FOLDER_MIME;
    r.drive_id = d.id;
    // When the user has no role here, the first member in the map's key order stands in as the
    // modifier; with no members at all it is still the signed-in user.
    r.last_modifier = my_role.empty() && !others.empty() ? others.begin()->first : me();
    r.created_ms = r.modified_ms = d.created_ms;
    r.seq = d.seq;
    items[d.id] = r;
    // This stores a copy. A later change has to go through stored, as one to d would be lost.
    auto& stored = drives[d.id] = d;
    record_drive_change(d.id);
    return stored;
}

// Describes the drive with the signed-in user's capabilities. Callers make sure of membership
// first: for a non-member the role is empty, and the test for canComment would pass.
Json DriveEmulator::Impl::drive_json(const SharedDrive& d) const {
    auto role = member_role(d.id);
    // The three flags nest: an organizer is also a manager and a writer, and a fileOrganizer is a
    // manager and a writer. A commenter gets none of them.
    bool organizer = role == "organizer";
    bool manager = organizer || role == "fileOrganizer";
    bool writer = manager || role == "writer";
    return {{"kind", "drive#drive"},
            {"id", d.id},
            {"name", d.name},
            {"createdTime", format_time(d.created_ms)},
            {"hidden", d.hidden},
            {"colorRgb", d.color},
            {"backgroundImageLink", "https://ssl.gstatic.com/team_drive_themes/abstract_background.jpg"},
            {"capabilities",
             {{"canAddChildren", writer},
              {"canChangeCopyRequiresWriterPermissionRestriction", organizer},
              {"canChangeDomainUsersOnlyRestriction", organizer},
              {"canChangeDriveBackground", organizer},
              {"canChangeDriveMembersOnlyRestriction", organizer},
              {"canComment", role != "reader"},
              {"canCopy", true},
              {"canDeleteChildren", organizer},
              {"canDeleteDrive", organizer},
              {"canDownload", true},
              {"canEdit", writer},
              {"canListChildren", true},
              {"canManageMembers", organizer},
              {"canReadRevisions", writer},
              {"canRename", writer},
              {"canRenameDrive", organizer},
              {"canResetDriveRestrictions", organizer},
              {"canShare", writer},
              {"canTrashChildren", manager}}},
            {"restrictions",
             {{"adminManagedRestrictions", false},
              {"copyRequiresWriterPermission", false},
              {"domainUsersOnly", false},
              {"driveMembersOnly", false},
              {"sharingFoldersRequiresOrganizerPermission", false}}}};
}

// The handlers check authorization first and take the mutex only once they need the shared maps,
// so a malformed request is refused without holding up others.
void DriveEmulator::Impl::install_shared_drive_routes() {
    route("POST", R"(/drive/v3/drives)", [this](Call& call) {
        if (!check_auth(call, true)) return;
        Json body;
        try {
            // An empty body counts as an empty object, so the client is told which required value
            // is absent instead of getting a parse error.
            body = call.req.body.empty() ? Json::object() : Json::parse(call.req.body);
        } catch (const std::exception&) {
            return send_error(call.res, 400, "parseError", "Invalid JSON payload received.");
        }
        if (!body.is_object()) return send_error(call.res, 400, "parseError", "Invalid JSON payload received.");
        auto request_id = call.param("requestId");
        if (request_id.empty())
            return send_error(call.res, 400, "required", "Required parameter: requestId", "requestId");
        if (!body.contains("name") || !body["name"].is_string() || body["name"].get<std::string>().empty())
            return send_error(call.res, 400, "required", "A shared drive name is required.", "name");
        // The field selection is checked before the drive is created, so a bad one does not leave
        // a new drive behind a failed request.
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "Drive", "kind,id,name", sel)) return;
        // The lock covers both the test for a used requestId and its recording below, so two
        // simultaneous requests with one ID cannot both create a drive. The second gets a 409.
        std::lock_guard lock(mutex);
        // Creation is idempotent per request ID: a repeat finds the drive made the first time.
        if (drive_requests.count(request_id))
            return send_error(call.res, 409, "duplicate", "A shared drive with this requestId already exists.",
                              "requestId");
        auto& d = create_drive(body["name"].get<std::string>(), "organizer", {}, "");
        // An optional property of the wrong type is ignored rather than refused.
        if (body.contains("hidden") && body["hidden"].is_boolean()) d.hidden = body["hidden"].get<bool>();
        if (body.contains("colorRgb") && body["colorRgb"].is_string()) d.color = body["colorRgb"].get<std::string>();
        drive_requests[request_id] = d.id;
        send_json(call.res, 200, sel->apply(drive_json(d)));
    });

    route("GET", R"(/drive/v3/drives)", [this](Call& call) {
        if (!check_auth(call, false)) return;
        std::optional<FieldSelection> sel;
        if (!fields_for(call, "DriveList", "kind,nextPageToken,drives(kind,id,name)", sel)) return;
        long long page_size = 10;
        if (call.has("pageSize") &&
            (!parse_int(call.param("pageSize"), page_size) || page_size < 1 || page_size > 100))
            return send_error(call.res, 400, "invalid",
                              "Invalid value '" + call.param("pageSize") + "'. Values must be within the range: [1, 100]",
                              "pageSize");
        // The page token is simply an offset into the filtered list. With 25 drives and a page
        // size of 10, the pages hand out "10" and "20", and the last one has no token.
        long long offset = 0;
        if (call.has("pageToken") && (!parse_int(call.param("pageToken"), offset) || offset < 0))
            return send_error(call.res, 400, "invalid", "Invalid Value", "pageToken");
        std::unique_ptr<QueryExpr> query;
        if (!call.param("q").empty()) {
            query = parse_query(call.param("q"));
            if (!query) return send_error(call.res, 400, "invalid", "Invalid Value", "q");
        }
        std::lock_guard lock(mutex);
        // These pointers refer into drives, so they are good only while the lock is held.
        std::vector<const SharedDrive*> mine;
        for (const auto& [id, d] : drives) {
            if (member_role(id).empty()) continue;
            if (query && !evaluate_query(*query, [&](const QueryTerm& t) {
                    // Name is the one field a drive can answer. For "!=", a name that differs
                    // gives false == false, hence a match. Terms on other fields are false, so a
                    // "not" around them is true.
                    if (t.field == "name")
                        return t.op == "contains" ? name_contains(d.name, t.value)
                                                  : (d.name == t.value) == (t.op == "=");
                    return false;
                }))
                continue;
            mine.push_back(&d);
        }
        // Creation order keeps offsets steady between pages, since a new drive joins at the end.
        std::sort(mine.begin(), mine.end(), [](const SharedDrive* a, const SharedDrive* b) { return a->seq < b->seq; });
        Json list = Json::array();
        auto pos = static_cast<std::size_t>(offset);
        // An offset beyond the end skips the loop and yields an empty page without a token.
        for (; pos < mine.size() && list.size() < static_cast<std::size_t>(page_size); ++pos)
            list.push_back(drive_json(*mine[pos]));
        Json out = {{"kind", "drive#driveList"}};
        if (pos < mine.size()) out["nextPageToken"] = std::to_string(pos);
        out["drives"] = list;
        send_json(call.res, 200, sel->apply(out));
    });

    route("GET", R"(/drive/v3/drives/([^/]+))", [this](Call& call) {
        if (!check_auth(call, false)) return;
        auto id = call.req.matches[1].str();
        std::lock_guard lock(mutex);
        auto it = drives.find(id);
        if (it == drives.end() || member_role(id).empty()) return drive_not_found(call, id);
        send_resource(call, 200, drive_json(it->second), "Drive", "kind,id,name");
    });
}

}  // namespace drive_emulator
