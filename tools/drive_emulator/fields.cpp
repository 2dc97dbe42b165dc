/*
 * Turns a field selection text such as "files(id,name),nextPageToken" into a tree and uses that
 * tree to cut a JSON value down to the chosen fields. A recursive descent parser builds the tree,
 * normalise folds "*" into whole-value nodes, and check compares the names with a table of
 * schemas. Only a tree that passes all three steps is returned. apply then walks the tree and a
 * JSON value together, without consulting the schemas again. On failure, the text to quote in an
 * error travels back through the `bad` argument.
 */
#include "drive_emulator/fields.h"

#include <cctype>
#include <set>

namespace drive_emulator {
namespace {

// Field name -> "" (plain value), "*" (object with any keys) or a schema name.
using Schema = std::map<std::string, std::string>;

// Built once, on the first call, and only read afterwards, so concurrent callers can share it.
const std::map<std::string, Schema>& schemas() {
    static const std::map<std::string, Schema> all = [] {
        std::map<std::string, Schema> s;
        auto add = [&](const std::string& name, const std::string& spec) {
            Schema fields;
            std::size_t pos = 0;
            while (pos < spec.size()) {
                auto sp = spec.find(' ', pos);
                if (sp == std::string::npos) sp = spec.size();
                auto item = spec.substr(pos, sp - pos);
                auto colon = item.find(':');
                // "owners:User" gives owners -> "User", so its sub-fields are looked up in that
                // schema, while a bare "id" gives id -> "", which takes no sub-fields.
                if (colon == std::string::npos)
                    fields[item] = "";
                else
                    fields[item.substr(0, colon)] = item.substr(colon + 1);
                pos = sp + 1;
            }
            s[name] = fields;
        };
        add("File",
            "appProperties:* capabilities:* contentHints:* contentRestrictions:* copyRequiresWriterPermission "
            "createdTime description downloadRestrictions:* driveId explicitlyTrashed exportLinks:* fileExtension "
            "folderColorRgb fullFileExtension hasAugmentedPermissions hasThumbnail headRevisionId iconLink id "
            "imageMediaMetadata:* inheritedPermissionsDisabled isAppAuthorized kind labelInfo:* "
            "lastModifyingUser:User linkShareMetadata:* md5Checksum mimeType modifiedByMe modifiedByMeTime "
            "modifiedTime name originalFilename ownedByMe owners:User parents permissionIds permissions:Permission "
            "properties:* quotaBytesUsed resourceKey sha1Checksum sha256Checksum shared sharedWithMeTime "
            "sharingUser:User shortcutDetails:* size spaces starred teamDriveId thumbnailLink thumbnailVersion "
            "trashed trashedTime trashingUser:User version videoMediaMetadata:* viewedByMe viewedByMeTime "
            "viewersCanCopyContent webContentLink webViewLink writersCanShare");
        add("FileList", "files:File incompleteSearch kind nextPageToken");
        add("User", "displayName emailAddress kind me permissionId photoLink");
        add("Permission",
            "allowFileDiscovery deleted displayName domain emailAddress expirationTime id "
            "inheritedPermissionsDisabled kind pendingOwner permissionDetails:* photoLink role "
            "teamDrivePermissionDetails:* type view");
        add("PermissionList", "kind nextPageToken permissions:Permission");
        add("About",
            "appInstalled canCreateDrives canCreateTeamDrives driveThemes:* exportFormats:* folderColorPalette "
            "importFormats:* kind maxImportSizes:* maxUploadSize storageQuota:* teamDriveThemes:* user:User");
        add("Change", "changeType drive:Drive driveId file:File fileId kind removed teamDrive:* teamDriveId time type");
        add("Drive",
            "backgroundImageFile:* backgroundImageLink capabilities:* colorRgb createdTime hidden id kind name "
            "orgUnitId restrictions:* themeId");
        add("DriveList", "drives:Drive kind nextPageToken");
        // Schema names chain: "changes/file/id" is checked against ChangeList, then Change, then
        // File.
        add("ChangeList", "changes:Change kind newStartPageToken nextPageToken");
        add("StartPageToken", "kind startPageToken");
        return s;
    }();
    return all;
}

class Parser {
public:
    explicit Parser(const std::string& text) : t_(text) {}

    // Reads items for as long as a comma follows. Any other character ends the list without an
    // error, so the caller must check what comes next: item expects ")", and parse expects the end
    // of the text.
    bool list(FieldSelection& into, std::string& bad) {
        for (;;) {
            if (!item(into, bad)) return false;
            skip_ws();
            if (p_ < t_.size() && t_[p_] == ',') {
                ++p_;
                continue;
            }
            return true;
        }
    }
    bool done() {
        skip_ws();
        return p_ == t_.size();
    }
    std::string rest() const { return t_.substr(p_); }
    std::size_t pos() const { return p_; }
    char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
    void advance() { ++p_; }

private:
    void skip_ws() {
        while (p_ < t_.size() && t_[p_] == ' ') ++p_;
    }
    // Accepts any run of name characters, known field or not; check rejects unknown names later.
    // Spaces on both sides are consumed, so callers can test the next character directly.
    bool name(std::string& out) {
        skip_ws();
        std::size_t start = p_;
        while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_' ||
                                  t_[p_] == '*' || t_[p_] == '.' || t_[p_] == '-' || t_[p_] == '$'))
            ++p_;
        out = t_.substr(start, p_ - start);
        skip_ws();
        return !out.empty();
    }
    // Reads one path with an optional group. In "files/owners(me)" the slash moves `node` down to
    // owners, and the group then adds its names beneath that node.
    bool item(FieldSelection& into, std::string& bad) {
        FieldSelection* node = &into;
        for (;;) {
            std::string n;
            if (!name(n)) {
                bad = t_.substr(p_);
                // At the end of the text nothing is left to quote, so the whole text is reported:
                // "id," fails with "id,".
                if (bad.empty()) bad = t_;
                return false;
            }
            // An existing node is reused, so "files/id,files/name" yields one files node with two
            // children.
            node = &node->children[n];
            if (p_ < t_.size() && t_[p_] == '/') {
                ++p_;
                continue;
            }
            break;
        }
        if (p_ < t_.size() && t_[p_] == '(') {
            ++p_;
            if (!list(*node, bad)) return false;
            skip_ws();
            if (p_ >= t_.size() || t_[p_] != ')') {
                bad = t_.substr(p_);
                if (bad.empty()) bad = t_;
                return false;
            }
            ++p_;
        } else if (node->children.empty()) {
            // A name with nothing selected beneath it stands for its whole value.
            node->all = true;
        }
        return true;
    }

    const std::string& t_;
    std::size_t p_ = 0;
};

void normalise(FieldSelection& node) {
    if (node.children.count("*")) node.all = true;
    if (node.all) node.children.clear();
    for (auto& [k, child] : node.children) normalise(child);
}

// Expects a normalised tree. A "*" schema, or one missing from the table, accepts any names.
bool check(const FieldSelection& node, const std::string& schema, std::string& bad) {
    if (schema == "*" || node.all) return true;
    auto it = schemas().find(schema);
    if (it == schemas().end()) return true;
    for (const auto& [key, child] : node.children) {
        if (key == "*") continue;
        auto f = it->second.find(key);
        if (f == it->second.end()) {
            bad = key;
            return false;
        }
        // A plain value has nothing to select within it, so "id(name)" fails and reports "id".
        if (!child.all && f->second.empty()) {
            bad = key;
            return false;
        }
        if (!child.all && !check(child, f->second, bad)) return false;
    }
    return true;
}

}  // namespace

std::optional<FieldSelection> FieldSelection::parse(const std::string& text, const std::string& schema,
                                                    std::string& bad) {
    FieldSelection root;
    Parser p(text);
    if (!p.list(root, bad)) return std::nullopt;
    // The list can stop early on a stray character: "id)" leaves ")" unread, and that becomes
    // `bad`.
    if (!p.done()) {
        bad = p.rest();
        return std::nullopt;
    }
    // Must come before check, which relies on `all` to skip wildcard nodes.
    normalise(root);
    if (!check(root, schema, bad)) return std::nullopt;
    return root;
}

nlohmann::json FieldSelection::apply(const nlohmann::json& value) const {
    if (all) return value;
    // The selection applies to each element rather than to the array itself, so "files(id)" keeps
    // the id of every file in the list.
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& v : value) out.push_back(apply(v));
        return out;
    }
    if (!value.is_object()) return value;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, child] : children) {
        auto it = value.find(key);
        // A selected field that the value lacks is left out, not written as null.
        if (it != value.end()) out[key] = child.apply(*it);
    }
    return out;
}

}  // namespace drive_emulator
