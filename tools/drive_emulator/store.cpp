// Items, permissions and the change log, as the signed-in user sees them.
#include <algorithm>
#include <functional>

#include "drive_emulator/impl.h"

namespace drive_emulator {

namespace {
// The numbers serve as thresholds: 3 is enough to edit, 4 to trash or move within a shared drive.
// organizer and fileOrganizer tie, so code that must tell them apart compares the name. An unknown
// or empty role ranks 0.
int role_rank(const std::string& role) {
    if (role == "owner") return 5;
    if (role == "organizer" || role == "fileOrganizer") return 4;
    if (role == "writer") return 3;
    if (role == "commenter") return 2;
    if (role == "reader") return 1;
    return 0;
}

// Takes what follows the last dot: "a.tar.gz" gives "gz". A leading dot does not start an
// extension, so ".profile" gives an empty string, as does a name ending in a dot.
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

// Takes what follows the first dot after the opening character: "a.tar.gz" gives "tar.gz".
// Starting at position 1 skips the dot of a hidden file.
std::string full_extension_of(const std::string& name) {
    auto dot = name.find('.', 1);
    if (dot == std::string::npos || dot + 1 == name.size() || name.empty()) return "";
    return name.substr(dot + 1);
}
}  // namespace

// Returns a strictly increasing time, even when the clock stands still or steps back: with
// last_time 1000 and a clock at 998 the result is 1001. Two calls therefore never share a
// timestamp, though a burst of calls may run ahead of the clock.
std::int64_t DriveEmulator::Impl::tick() {
    auto t = now_ms();
    if (t <= last_time) t = last_time + 1;
    last_time = t;
    return t;
}

// Creates the top folder of My Drive under a fresh ID. It has no parent, which is where the upward
// walks stop, and its creation is not written to the change log.
void DriveEmulator::Impl::init_root() {
    root = "0A" + ids.token(17);
    Item r;
    r.id = root;
    r.name = "My Drive";
    r.mime = FOLDER_MIME;
    r.owner = me();
    r.created_ms = r.modified_ms = tick();
    r.seq = next_seq++;
    items[root] = r;
}

// The alias is translated here, because the maps are keyed by real IDs.
std::string DriveEmulator::Impl::resolve(const std::string& id) const {
    return id == "root" ? root : id;
}

// Accepts the alias "root" too. The pointer refers into items and must not be used after that item
// is erased.
Item* DriveEmulator::Impl::find(const std::string& id) {
    auto it = items.find(resolve(id));
    return it == items.end() ? nullptr : &it->second;
}

const Item* DriveEmulator::Impl::find(const std::string& id) const {
    auto it = items.find(resolve(id));
    return it == items.end() ? nullptr : &it->second;
}

// Null means that the item is outside shared drives or that its drive is not in the map.
const SharedDrive* DriveEmulator::Impl::drive_of(const Item& item) const {
    auto it = item.drive_id.empty() ? drives.end() : drives.find(item.drive_id);
    return it == drives.end() ? nullptr : &it->second;
}

// An empty result covers both an unknown drive and one the user does not belong to; callers use it
// as the membership test.
std::string DriveEmulator::Impl::member_role(const std::string& drive_id) const {
    auto d = drives.find(drive_id);
    if (d == drives.end()) return "";
    auto m = d->second.members.find(me());
    return m == d->second.members.end() ? "" : m->second;
}

// What a role allows. In a shared drive the member role decides: writers
// (contributors) add and edit, file organizers (content managers) also move
// and trash, and only organizers (managers) delete for good.
bool DriveEmulator::Impl::can_edit(const Item& item) const { return role_rank(role_of(item)) >= 3; }

// Outside a shared drive, ownership decides and not the role: someone with a writer permission may
// edit the item but not trash it.
bool DriveEmulator::Impl::can_trash(const Item& item) const {
    if (item.drive_id.empty()) return item.owner == me();
    return role_rank(role_of(item)) >= 4;
}

// Inside a shared drive the role is compared by name, because fileOrganizer has the same rank as
// organizer and must not pass.
bool DriveEmulator::Impl::can_delete(const Item& item) const {
    if (item.drive_id.empty()) return item.owner == me();
    return role_of(item) == "organizer";
}

// A writer may move items outside shared drives, but inside one that takes rank 4.
bool DriveEmulator::Impl::can_move(const Item& item) const {
    return role_rank(role_of(item)) >= (item.drive_id.empty() ? 3 : 4);
}

// Finds the user's strongest role from ownership, drive membership and the permissions on the item
// and its ancestors. A writer permission on a folder thus outranks a reader permission on a file
// in it. The result is empty when nothing applies; permissions of type "group" are not considered.
std::string DriveEmulator::Impl::role_of(const Item& item) const {
    if (item.drive_id.empty() && item.owner == me()) return "owner";
    auto at = me().find('@');
    std::string domain = at == std::string::npos ? "" : me().substr(at + 1);
    std::string best = item.drive_id.empty() ? "" : member_role(item.drive_id);
    const Item* cur = &item;
    // The limit of 200 levels ends the walk even if parents form a loop. A parent that is not in
    // the map ends it as well, since find returns null.
    for (int depth = 0; cur && depth < 200; ++depth) {
        for (const auto& p : cur->permissions) {
            bool applies = (p.type == "user" && p.email == me()) || p.type == "anyone" ||
                           (p.type == "domain" && p.domain == domain);
            // Only a higher rank replaces the role found so far, so an organizer is not turned
            // into a fileOrganizer by a permission of equal rank.
            if (applies && role_rank(p.role) > role_rank(best)) best = p.role;
        }
        if (cur->parent.empty()) break;
        cur = find(cur->parent);
    }
    return best;
}

// An item is in the trash if it or an ancestor was trashed. The state of descendants is worked out
// here rather than stored, so restoring a folder brings back its contents except those trashed on
// their own.
bool DriveEmulator::Impl::is_trashed(const Item& item) const {
    const Item* cur = &item;
    for (int depth = 0; cur && depth < 200; ++depth) {
        if (cur->explicitly_trashed) return true;
        if (cur->parent.empty()) break;
        cur = find(cur->parent);
    }
    return false;
}

// Only a permission given to the user directly on this item counts. Access through a parent
// folder, a domain or a link does not.
bool DriveEmulator::Impl::shared_with_me(const Item& item) const {
    if (item.owner == me() || !item.drive_id.empty()) return false;
    for (const auto& p : item.permissions)
        if (p.type == "user" && p.email == me()) return true;
    return false;
}

// An existing item counts as its own ancestor, so a check against moving a folder into itself is
// covered as well. The alias "root" works for id, but ancestor is compared as given and must be a
// real ID.
bool DriveEmulator::Impl::is_ancestor(const std::string& ancestor, const std::string& id) const {
    const Item* cur = find(id);
    for (int depth = 0; cur && depth < 200; ++depth) {
        if (cur->id == ancestor) return true;
        if (cur->parent.empty()) break;
        cur = find(cur->parent);
    }
    return false;
}

// Lists permissions from nearest to farthest: drive members or the owner, then the item's own,
// then those of each ancestor going up. inherited_from, when given, receives one entry per
// permission at the same index, empty for a direct one. Entries are appended, so pass an empty
// vector or the indexes will not line up.
std::vector<Permission> DriveEmulator::Impl::effective_permissions(const Item& item,
                                                                   std::vector<std::string>* inherited_from) const {
    std::vector<Permission> out;
    // The first entry with a given ID wins. An owner who also has a writer permission on the
    // parent folder appears once, as owner.
    auto push = [&](const Permission& p, const std::string& from) {
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i].id == p.id) return;
        out.push_back(p);
        if (inherited_from) inherited_from->push_back(from);
    };
    if (const SharedDrive* d = drive_of(item)) {
        for (const auto& [email, role] : d->members) {
            Permission p;
            p.type = "user";
            p.role = role;
            p.email = email;
            p.display_name = user(email).display_name;
            // A person's permission ID comes from user_json here and in add_permission alike. That
            // is what lets a membership and a direct permission of the same person merge into one
            // entry.
            p.id = user_json(email)["permissionId"].get<std::string>();
            p.member = true;
            push(p, d->id);
        }
    } else {
        push(owner_permission(item), "");
    }
    for (const auto& p : item.permissions) push(p, "");
    const Item* cur = item.parent.empty() ? nullptr : find(item.parent);
    for (int depth = 0; cur && depth < 200; ++depth) {
        for (const auto& p : cur->permissions) push(p, cur->id);
        if (cur->parent.empty()) break;
        cur = find(cur->parent);
    }
    return out;
}

// Stores a new item and links it to its parent. The caller checks that the parent exists and
// records the change. The given owner is cleared again if the parent lies in a shared drive.
Item& DriveEmulator::Impl::create_item(const std::string& name, const std::string& mime, const std::string& parent,
                                       const std::string& owner) {
    Item it;
    // The next line draws again until the ID is unused, so an existing item is not overwritten.
    it.id = ids.file_id();
    while (items.count(it.id)) it.id = ids.file_id();
    it.name = name;
    it.mime = mime;
    it.owner = owner;
    it.last_modifier = owner;
    it.created_ms = it.modified_ms = tick();
    it.seq = next_seq++;
    it.version = 1;
    // The key is copied out first, because the item that holds it is moved from in the next
    // statement.
    auto id = it.id;
    auto& stored = items[id] = std::move(it);
    // Linking comes after storing, so that kids never names an item that items does not have yet.
    set_parent(stored, parent);
    return stored;
}

// Keeps item.parent and the child lists in kids in step, so a parent should be changed through
// here. It neither checks for loops nor records a change; both are up to the caller. An empty
// parent detaches the item.
void DriveEmulator::Impl::set_parent(Item& item, const std::string& parent) {
    if (!item.parent.empty()) {
        auto& v = kids[item.parent];
        v.erase(std::remove(v.begin(), v.end(), item.id), v.end());
    }
    item.parent = parent.empty() ? "" : resolve(parent);
    // Detaching leaves drive_id and owner as they were. delete_item depends on this, as it reads
    // drive_id after the item has been detached.
    if (item.parent.empty()) return;
    kids[item.parent].push_back(item.id);
    // An item that enters or leaves a shared drive changes hands with its whole subtree:
    // the drive owns what is in it; what leaves it belongs to whoever moved it.
    const Item* p = find(item.parent);
    std::string drive = p ? p->drive_id : std::string();
    // A move within the same drive, or within My Drive, ends here and keeps the owner. Another
    // user's file therefore stays theirs in a folder of mine.
    if (drive == item.drive_id) return;
    // Moving a folder with two files into a shared drive sets drive_id and empties owner on all
    // three; moving it out makes the signed-in user their owner. It has to be a std::function
    // because a plain lambda cannot call itself by name.
    std::function<void(Item&)> rehome = [&](Item& it) {
        it.drive_id = drive;
        it.owner = drive.empty() ? me() : std::string();
        auto k = kids.find(it.id);
        if (k == kids.end()) return;
        for (const auto& c : k->second)
            if (Item* child = find(c)) rehome(*child);
    };
    rehome(item);
}

// Keeps only the latest entry for an ID, so a client sees an item once, at its newest position. If
// A gets 1, B gets 2 and A changes again, the log holds B at 2 and A at 3. The drive_id argument
// is used only when the item no longer exists.
void DriveEmulator::Impl::record_change(const std::string& id, bool removed, const std::string& drive_id) {
    auto it = latest_change.find(id);
    if (it != latest_change.end()) changes.erase(it->second);
    auto seq = ++change_counter;
    const Item* item = find(id);
    changes[seq] = ChangeEntry{id, removed, tick(), item ? item->drive_id : drive_id};
    latest_change[id] = seq;
}

void DriveEmulator::Impl::record_drive_change(const std::string& drive_id) {
    // Kept apart from the drive's root folder, whose ID is the same.
    const std::string key = "drive:" + drive_id;
    auto it = latest_change.find(key);
    if (it != latest_change.end()) changes.erase(it->second);
    auto seq = ++change_counter;
    // The item ID stays empty, which marks the entry as being about the drive itself.
    changes[seq] = ChangeEntry{"", false, tick(), drive_id};
    latest_change[key] = seq;
}

// Records the item and everything below it, parents before children. This suits changes that
// descendants inherit, such as trashing or access, because they alter what a client sees of each
// descendant.
void DriveEmulator::Impl::record_subtree_change(const std::string& id) {
    record_change(id);
    auto k = kids.find(id);
    if (k == kids.end()) return;
    auto copy = k->second;
    for (const auto& c : copy) record_subtree_change(c);
}

// Deletes the item and its subtree for good, children first, and does no permission check itself.
// id is taken by value because a caller may pass the item's own id field, which is destroyed
// before the final record_change. It must be a real ID, since the alias "root" is not translated
// for kids and items.erase.
void DriveEmulator::Impl::delete_item(std::string id) {
    auto k = kids.find(id);
    if (k != kids.end()) {
        // A copy is needed because both branches below take the child out of this very list
        // through set_parent.
        auto copy = k->second;
        for (const auto& c : copy) {
            Item* child = find(c);
            if (!child) continue;
            // Items of a shared drive have no owner, so they are recognized by drive_id and go
            // with their folder.
            if (child->owner == me() || !child->drive_id.empty()) {
                delete_item(c);
            } else {
                set_parent(*child, "");  // another user's item loses this parent but survives
                record_change(c);
            }
        }
        kids.erase(id);
    }
    Item* item = find(id);
    if (!item) return;
    // Removes the ID from the parent's child list, which would otherwise keep naming a deleted
    // item.
    set_parent(*item, "");
    if (!item->content.empty()) {
        // With an error_code the removal does not throw, so a content file that is already gone
        // does not stop the deletion.
        std::error_code ec;
        std::filesystem::remove(item->content, ec);
    }
    // Copied now because item dangles after the erase.
    const std::string drive = item->drive_id;
    items.erase(id);
    // Recorded after the erase: find then returns null and the entry takes the drive passed in. It
    // stays in the log as the sign that the item was removed.
    record_change(id, true, drive);
}

// An unknown email still gives a usable user, named after the part before the at sign, or after
// the whole text if there is none.
User DriveEmulator::Impl::user(const std::string& email) const {
    auto it = users.find(email);
    if (it != users.end()) return it->second;
    User u;
    u.email = email;
    u.display_name = email.substr(0, email.find('@'));
    return u;
}

Json DriveEmulator::Impl::user_json(const std::string& email) const {
    auto u = user(email);
    Json j = {{"kind", "drive#user"}, {"displayName", u.display_name}, {"emailAddress", u.email},
              {"me", email == me()}};
    // Without a configured ID, one is derived from a hash of the email, so the same person gets
    // the same ID throughout a run. std::hash is not fixed by the standard, so the number may
    // differ between builds and should not be hard-coded.
    j["permissionId"] = u.permission_id.empty() ? std::to_string(std::hash<std::string>{}(email) % 100000000000000000ULL)
                                                : u.permission_id;
    if (!u.photo_link.empty()) j["photoLink"] = u.photo_link;
    return j;
}

// Ownership is not stored in item.permissions; this entry is made from item.owner on demand. It
// suits items outside shared drives, since the others have no owner.
Permission DriveEmulator::Impl::owner_permission(const Item& item) const {
    Permission p;
    p.type = "user";
    p.role = "owner";
    p.email = item.owner;
    p.display_name = user(item.owner).display_name;
    p.id = user_json(item.owner)["permissionId"].get<std::string>();
    return p;
}

// An empty inherited_from means that the permission is set on the item itself; otherwise it is the
// ID of the folder or drive it comes from.
Json DriveEmulator::Impl::permission_json(const Permission& p, const std::string& inherited_from) const {
    Json j = {{"kind", "drive#permission"}, {"id", p.id}, {"type", p.type}, {"role", p.role}};
    if (!p.email.empty()) j["emailAddress"] = p.email;
    if (!p.domain.empty()) j["domain"] = p.domain;
    if (!p.display_name.empty()) j["displayName"] = p.display_name;
    // The flag is optional: an explicit false is written out, while an unset one is left out.
    if (p.allow_file_discovery) j["allowFileDiscovery"] = *p.allow_file_discovery;
    if (p.type == "user") {
        auto u = user(p.email);
        if (!u.photo_link.empty()) j["photoLink"] = u.photo_link;
    }
    j["deleted"] = false;
    j["pendingOwner"] = false;
    Json detail = {{"permissionType", p.member ? "member" : "file"}, {"role", p.role},
                   {"inherited", !inherited_from.empty()}};
    if (!inherited_from.empty()) detail["inheritedFrom"] = inherited_from;
    j["permissionDetails"] = Json::array({detail});
    return j;
}

// Guesses the type from the last extension, ignoring case: "Photo.JPG" gives image/jpeg. A name
// without a known extension is treated as plain binary data.
std::string DriveEmulator::Impl::mime_for_name(const std::string& name) const {
    static const std::map<std::string, std::string> table = {
        {"txt", "text/plain"},         {"md", "text/markdown"},       {"csv", "text/csv"},
        {"html", "text/html"},         {"htm", "text/html"},          {"json", "application/json"},
        {"xml", "application/xml"},    {"pdf", "application/pdf"},    {"zip", "application/zip"},
        {"gz", "application/gzip"},    {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},          {"svg", "image/svg+xml"},
        {"mp3", "audio/mpeg"},         {"mp4", "video/mp4"},          {"js", "text/javascript"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    auto it = table.find(to_lower(extension_of(name)));
    return it == table.end() ? "application/octet-stream" : it->second;
}

// Builds the file as the signed-in user sees it. want merely saves work: null means everything,
// and the costlier parts are skipped when not asked for, while cheap fields are written
// regardless. A caller that needs an exact selection still has to apply it to the result.
Json DriveEmulator::Impl::file_json(const Item& item, const FieldSelection* want) const {
    auto wanted = [want](const char* key) { return !want || want->all || want->children.count(key) > 0; };
    auto role = role_of(item);
    int rank = role_rank(role);
    bool folder = is_folder(item);
    bool native = is_native(item);
    bool owned = item.owner == me();
    bool trashed = is_trashed(item);
    bool in_drive = !item.drive_id.empty();
    const std::string& modifier = item.last_modifier.empty() ? item.owner : item.last_modifier;
    Json j = {{"kind", "drive#file"}, {"id", item.id}, {"name", item.name}, {"mimeType", item.mime}};
    if (!item.parent.empty()) {
        const Item* p = find(item.parent);
        // The parent's ID is given only if the user can see that folder, so an item shared from
        // elsewhere can appear without parents.
        if (p && visible(*p)) j["parents"] = Json::array({item.parent});
    }
    j["starred"] = item.starred;
    j["trashed"] = trashed;
    j["explicitlyTrashed"] = item.explicitly_trashed;
    if (item.explicitly_trashed) {
        j["trashedTime"] = format_time(item.trashed_ms);
        // Items in a shared drive have no owner to name, so the last modifier stands in as the one
        // who trashed it.
        j["trashingUser"] = user_json(in_drive ? modifier : item.owner);
    }
    j["spaces"] = Json::array({"drive"});
    j["version"] = std::to_string(item.version);
    j["createdTime"] = format_time(item.created_ms);
    j["modifiedTime"] = format_time(item.modified_ms);
    if (owned) {
        j["modifiedByMeTime"] = format_time(item.modified_ms);
        j["modifiedByMe"] = true;
    } else {
        j["modifiedByMe"] = false;
    }
    j["viewedByMe"] = owned;
    if (owned) j["viewedByMeTime"] = format_time(item.modified_ms);
    // Items of a shared drive have no owner; they name their drive instead.
    if (in_drive) {
        j["driveId"] = item.drive_id;
        j["teamDriveId"] = item.drive_id;
    } else if (wanted("owners")) {
        j["owners"] = Json::array({user_json(item.owner)});
    }
    j["ownedByMe"] = owned;
    if (wanted("lastModifyingUser")) j["lastModifyingUser"] = user_json(modifier);
    std::vector<std::string> from;
    std::vector<Permission> perms;
    bool need_perms = wanted("shared") || wanted("permissions") || wanted("permissionIds");
    // from is filled in step with perms, and the loop below pairs them by index.
    if (need_perms) perms = effective_permissions(item, &from);
    // One entry is the owner or a sole drive member, so the item counts as shared from the second
    // entry on.
    if (need_perms) j["shared"] = perms.size() > 1;
    if (!owned && shared_with_me(item)) {
        // A shared_ms of zero means that no sharing time was noted, and the creation time is used
        // instead.
        j["sharedWithMeTime"] = format_time(item.shared_ms ? item.shared_ms : item.created_ms);
        if (wanted("sharingUser")) j["sharingUser"] = user_json(item.owner);
    }
    // The list of permissions is shown only to those who can edit; readers and commenters still
    // get the shared flag.
    if (rank >= 3 && need_perms) {
        Json pj = Json::array();
        Json pid = Json::array();
        for (std::size_t i = 0; i < perms.size(); ++i) {
            pj.push_back(permission_json(perms[i], from[i]));
            pid.push_back(perms[i].id);
        }
        j["permissions"] = pj;
        j["permissionIds"] = pid;
    }
    if (wanted("capabilities")) {
        // The same rules that the calls enforce.
        const bool move = can_move(item), trash = can_trash(item), del = can_delete(item);
        j["capabilities"] = {
            {"canAddChildren", folder && rank >= 3},  {"canComment", rank >= 2},
            {"canCopy", !folder},                      {"canDelete", del},
            {"canDownload", !folder},                  {"canEdit", rank >= 3},
            {"canListChildren", folder},               {"canModifyContent", rank >= 3},
            {"canMoveItemWithinDrive", move},          {"canReadRevisions", rank >= 3},
            {"canRemoveChildren", folder && (in_drive ? move : rank >= 3)},
            {"canRename", rank >= 3},                  {"canShare", rank >= 3},
            {"canTrash", trash},                       {"canUntrash", trash},
            {"canMoveItemOutOfDrive", in_drive ? move : owned},
        };
        // These capabilities exist only for items in a shared drive. Deleting children needs the
        // organizer role by name, while rank 4 is enough to trash or move them.
        if (in_drive) {
            auto& c = j["capabilities"];
            c["canReadDrive"] = true;
            c["canDeleteChildren"] = folder && role == "organizer";
            c["canTrashChildren"] = folder && rank >= 4;
            c["canMoveChildrenWithinDrive"] = folder && rank >= 4;
        }
    }
    j["viewersCanCopyContent"] = true;
    j["copyRequiresWriterPermission"] = false;
    j["writersCanShare"] = true;
    j["hasThumbnail"] = false;
    j["isAppAuthorized"] = false;
    j["iconLink"] = "https://drive-thirdparty.googleusercontent.com/16/type/" + item.mime;
    if (!item.description.empty()) j["description"] = item.description;
    if (!item.app_properties.empty()) j["appProperties"] = item.app_properties;
    if (!item.properties.empty()) j["properties"] = item.properties;
    if (folder) {
        j["webViewLink"] = "https://drive.google.com/drive/folders/" + item.id;
        j["folderColorRgb"] = "#8f8f8f";
        j["quotaBytesUsed"] = "0";
    } else if (item.mime == SHORTCUT_MIME) {
        j["webViewLink"] = "https://drive.google.com/file/d/" + item.id + "/view?usp=drivesdk";
        const Item* target = find(item.shortcut_target);
        // The target may have been deleted or never existed, and the shortcut then reports a
        // generic type.
        j["shortcutDetails"] = {{"targetId", item.shortcut_target},
                                {"targetMimeType", target ? target->mime : "application/octet-stream"}};
        j["quotaBytesUsed"] = "0";
    } else if (native) {
        // Cuts the fixed prefix off the type, so "application/vnd.google-apps.document" leaves
        // "document", which becomes part of the links. A type shorter than the prefix would make
        // substr throw.
        std::string kind = item.mime.substr(std::string("application/vnd.google-apps.").size());
        j["webViewLink"] = "https://docs.google.com/" + kind + "/d/" + item.id + "/edit?usp=drivesdk";
        j["size"] = "0";
        j["quotaBytesUsed"] = "0";
        Json links = Json::object();
        static const std::map<std::string, std::vector<std::string>> formats = {
            {DOCUMENT_MIME,
             {"application/pdf", "text/plain", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
            {SPREADSHEET_MIME,
             {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "text/csv", "application/pdf"}},
            {PRESENTATION_MIME,
             {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/pdf"}},
            {DRAWING_MIME, {"image/png", "image/svg+xml", "application/pdf"}},
        };
        auto f = formats.find(item.mime);
        // A native type that is not in the table cannot be exported and gets no exportLinks at
        // all.
        if (f != formats.end()) {
            for (const auto& m : f->second)
                links[m] = "https://docs.google.com/feeds/download/" + kind + "s/Export?id=" + item.id +
                           "&exportFormat=" + url_encode(m);
            j["exportLinks"] = links;
        }
    } else {
        // Only files with stored bytes have a checksum, a revision and a download link.
        j["webViewLink"] = "https://drive.google.com/file/d/" + item.id + "/view?usp=drivesdk";
        j["webContentLink"] = "https://drive.google.com/uc?id=" + item.id + "&export=download";
        j["size"] = std::to_string(item.size);
        j["quotaBytesUsed"] = std::to_string(item.size);
        j["md5Checksum"] = item.md5;
        j["headRevisionId"] = item.head_revision;
        j["originalFilename"] = item.original_filename.empty() ? item.name : item.original_filename;
        j["fileExtension"] = extension_of(item.name);
        j["fullFileExtension"] = full_extension_of(item.name);
    }
    return j;
}

// Only builds a path; no file is created. The random suffix gives new content of the same item a
// different name, so it does not overwrite the content already in place.
std::filesystem::path DriveEmulator::Impl::new_content_path(const std::string& id) {
    return content_dir / (id + "." + ids.token(8));
}

// Adds up the sizes of the user's own items that have a content file. Items in shared drives have
// no owner and so do not count. With trash_only, files inside a trashed folder count too.
std::int64_t DriveEmulator::Impl::usage_in_drive(bool trash_only) const {
    std::int64_t total = 0;
    for (const auto& [id, item] : items) {
        if (item.owner != me() || item.content.empty()) continue;
        if (trash_only && !is_trashed(item)) continue;
        total += item.size;
    }
    return total;
}

// Applies the optional settings of a seeded item after it has been created. It records no change;
// seed_item does that afterwards.
void DriveEmulator::Impl::apply_seed_options(Item& item, const ItemOptions& o) {
    if (o.created_time) {
        // A time that does not parse is ignored, and the one set by create_item stays.
        if (auto t = parse_time(*o.created_time)) item.created_ms = *t;
    }
    if (o.modified_time) {
        if (auto t = parse_time(*o.modified_time)) item.modified_ms = *t;
    }
    if (o.trashed) {
        item.explicitly_trashed = true;
        item.trashed_ms = tick();
    }
    item.starred = o.starred;
    item.description = o.description;
    item.app_properties = o.app_properties;
    item.export_size = o.export_size;
    item.abusive = o.abusive;
    // Going through add_permission gives seeded permissions the same IDs and sharing time as those
    // added later.
    for (const auto& p : o.permissions) add_permission(item, p);
}

// Creates an item for a test setup, owned by the signed-in user unless the options name someone
// else. An unknown parent throws before anything is created.
Item& DriveEmulator::Impl::seed_item(const std::string& name, const std::string& mime, const std::string& parent,
                                     const ItemOptions& o) {
    std::string owner = o.owner.empty() ? me() : o.owner;
    std::string p = parent;
    if (p == "root" && owner != me()) p = "";  // another user's item is not in my Drive by default
    if (!p.empty() && !find(p)) throw std::invalid_argument("unknown parent " + parent);
    auto& item = create_item(name, mime, p, owner);
    apply_seed_options(item, o);
    record_change(item.id);
    return item;
}

// Adds a permission, or replaces the one with the same ID, and returns that ID. The caller records
// the change. Absent fields become empty strings, but a field of the wrong type makes value()
// throw, so the body has to be checked or the exception caught.
std::string DriveEmulator::Impl::add_permission(Item& item, const Json& body) {
    Permission p;
    p.type = body.value("type", "");
    p.role = body.value("role", "");
    p.email = body.value("emailAddress", "");
    p.domain = body.value("domain", "");
    if (body.contains("allowFileDiscovery") && body["allowFileDiscovery"].is_boolean())
        p.allow_file_discovery = body["allowFileDiscovery"].get<bool>();
    if (p.type == "user" || p.type == "group") {
        // The ID depends on the email alone, so one address holds at most one permission per item:
        // a reader who is then added as writer ends up with a single writer entry.
        p.id = user_json(p.email)["permissionId"].get<std::string>();
        p.display_name = user(p.email).display_name;
    } else if (p.type == "anyone") {
        // Findable and link-only access have different IDs, so the two can exist side by side on
        // one item. The domain case below works likewise.
        p.id = p.allow_file_discovery.value_or(false) ? "anyone" : "anyoneWithLink";
    } else if (p.type == "domain") {
        p.id = p.domain + (p.allow_file_discovery.value_or(false) ? "" : "withLink");
        p.display_name = p.domain;
    }
    for (auto& existing : item.permissions) {
        if (existing.id == p.id) {
            existing = p;
            // Replacing returns before shared_ms is set, so a changed role keeps the time of the
            // first sharing.
            return p.id;
        }
    }
    item.permissions.push_back(p);
    if (p.type == "user" && p.email == me()) item.shared_ms = tick();
    return p.id;
}

// Lists the complete store in creation order, including items that the signed-in user cannot see.
// Permissions are just those set on the item itself, without the owner or inherited ones.
Json DriveEmulator::Impl::dump() const {
    std::vector<const Item*> all;
    for (const auto& [id, item] : items) all.push_back(&item);
    std::sort(all.begin(), all.end(), [](const Item* a, const Item* b) { return a->seq < b->seq; });
    Json out = Json::array();
    for (const Item* it : all) {
        Json j = {{"id", it->id},
                  {"name", it->name},
                  {"mimeType", it->mime},
                  {"parents", it->parent.empty() ? Json::array() : Json::array({it->parent})},
                  {"trashed", is_trashed(*it)},
                  {"explicitlyTrashed", it->explicitly_trashed},
                  {"owners", it->owner.empty() ? Json::array() : Json::array({it->owner})},
                  {"modifiedTime", format_time(it->modified_ms)},
                  {"version", std::to_string(it->version)}};
        if (!is_native(*it)) {
            j["md5Checksum"] = it->md5;
            j["size"] = std::to_string(it->size);
        }
        if (it->id == root) j["root"] = true;
        if (!it->drive_id.empty()) j["driveId"] = it->drive_id;
        Json perms = Json::array();
        for (const auto& p : it->permissions) perms.push_back(permission_json(p, ""));
        if (!perms.empty()) j["permissions"] = perms;
        out.push_back(j);
    }
    return out;
}

// Returns the emulator to an empty My Drive. The clock and the counters for sequence and change
// numbers are not wound back here, so new values stay above the old ones.
void DriveEmulator::Impl::reset() {
    // Files on disk are removed before the maps are cleared, because the maps hold the only paths
    // to them used here. Failures are ignored so that the reset runs to its end.
    for (const auto& [id, item] : items) {
        if (!item.content.empty()) {
            std::error_code ec;
            std::filesystem::remove(item.content, ec);
        }
    }
    for (const auto& [id, s] : sessions) {
        std::error_code ec;
        std::filesystem::remove(s->temp, ec);
    }
    items.clear();
    kids.clear();
    drives.clear();
    drive_requests.clear();
    // Cleared together with latest_change, which refers to these entries by number.
    changes.clear();
    latest_change.clear();
    cursors.clear();
    cursor_order.clear();
    sessions.clear();
    codes.clear();
    grants.clear();
    tokens.clear();
    faults.clear();
    withheld_scopes.clear();
    // Restores the configured consent setting in case it was changed during the run.
    consent = options.consent;
    // Has to come after items is cleared, or the new root folder would be wiped out with the rest.
    // The root gets a new ID, so IDs from before the reset no longer resolve.
    init_root();
}

}  // namespace drive_emulator
