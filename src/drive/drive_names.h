#pragma once
// Names, field lists and conversions of the Drive client that do not need a
// connection: Windows-safe local names, export formats, query texts.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelk {

inline constexpr std::string_view FIELDS =
    "id,name,mimeType,size,modifiedTime,md5Checksum,trashed,parents,shared,webViewLink";
inline constexpr std::string_view DETAIL_FIELDS =
    "id,name,mimeType,size,modifiedTime,md5Checksum,parents,trashed,webViewLink,webContentLink,resourceKey,"
    "shared,capabilities(canShare,canDownload,canRename,canTrash,canMoveItemWithinDrive)";
inline constexpr std::string_view PERMISSION_FIELDS =
    "permissions(id,type,role,emailAddress,displayName,allowFileDiscovery,permissionDetails(inherited,inheritedFrom))";

struct ExportFormat {
    std::string_view google_type;
    std::string_view export_mime;
    std::string_view extension;
};

inline constexpr std::array<ExportFormat, 4> EXPORTS = {{
    {"application/vnd.google-apps.document", "application/pdf", ".pdf"},
    {"application/vnd.google-apps.spreadsheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     ".xlsx"},
    {"application/vnd.google-apps.presentation",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.google-apps.drawing", "image/png", ".png"},
}};

// The export of a Google-native type, or nothing (folders, forms, shortcuts…).
std::optional<ExportFormat> export_format(std::string_view google_type);

// The most a local file name may hold: 255 bytes here, 255 UTF-16 units on
// Windows (never more than its UTF-8 bytes).
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// A Drive name as a local name valid on Windows and within 255 bytes, the
// same on every pass; a changed name carries " (pelk-{first six characters
// of the ID})", a long one cut before it.
std::string _safe_sync_name(std::string_view name, std::string_view file_id);

// " (pelk-{id6})" between stem and extension.
std::string _disambiguate_name(std::string_view name, std::string_view file_id);

// " (pelk-{whole ID})" between stem and extension: settles a path that still
// collides after _disambiguate_name, and stays the same for the item on every pass.
std::string _disambiguate_name_full(std::string_view name, std::string_view file_id);

// A text typed by the user, ready to go between single quotes in a Drive query.
std::string escape_query_text(std::string_view text);

// MIME type of a local file from its name's extension, letter case ignored;
// "application/octet-stream" when unknown.
std::string mime_type_for_name(std::string_view file_name);

// ASCII lower case (extensions and MIME tables are ASCII).
std::string ascii_lower(std::string_view text);

}  // namespace pelk
