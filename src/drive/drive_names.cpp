/*
 * Turns Drive names, types and user texts into forms that the local disk and Drive queries accept,
 * without any connection or shared mutable state. A Drive name goes through _safe_sync_name, which
 * replaces what Windows refuses and, when the name changed or is too long, adds a marker made from
 * the item's ID. The two disambiguating functions share one helper that places this marker before
 * the extension and keeps the result within the byte limit. The lookups for export formats and
 * MIME types compare plain ASCII text and have a defined answer for types they do not know.
 */
#include "drive/drive_names.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "core/text.h"

namespace pelk {

namespace {

// Kept in upper case because _safe_sync_name raises the stem to upper case before it searches
// here; an entry in lower case would not match.
constexpr std::array<std::string_view, 22> WINDOWS_RESERVED = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Takes an unsigned char so that UTF-8 bytes of 0x80 and above count as large values and pass. As
// a signed char they would be negative and be taken for control characters.
bool is_windows_invalid(unsigned char c) {
    if (c <= 0x1F) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
        default: return false;
    }
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold for UTF-8 bytes.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Builds stem, marker and extension. With a six-character ID the marker takes 14 bytes, so a long
// name ending in ".pdf" keeps at most 255 - 14 - 4 = 237 bytes of its stem.
std::string with_marker(std::string_view name, std::string_view marker_id) {
    auto parts = split_name(name);
    const std::string marker = " (pelk-" + std::string(marker_id) + ")";
    if (parts.stem.size() + marker.size() + parts.extension.size() > MAX_NAME_BYTES) {
        // A name too long for the file system keeps its start, whole
        // characters only, and its extension unless that is the long part.
        if (marker.size() + parts.extension.size() >= MAX_NAME_BYTES / 2) {
            // Text after a dot can be very long without being a real extension. Joined to the stem
            // it can be cut like the rest, which leaves room for the start of the name.
            parts.stem += parts.extension;
            parts.extension.clear();
        }
        // Starts at the largest cut that fits. The loop then steps back while the first dropped
        // byte is a UTF-8 continuation byte (10xxxxxx), so no character is split in two.
        std::size_t keep = std::min(parts.stem.size(), MAX_NAME_BYTES - marker.size() - parts.extension.size());
        while (keep > 0 && (static_cast<unsigned char>(parts.stem[keep]) & 0xC0) == 0x80) --keep;
        parts.stem.resize(keep);
    }
    return parts.stem + marker + parts.extension;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<ExportFormat> export_format(std::string_view google_type) {
    // The type must match exactly, parameters and letter case included. The copy returned holds
    // views of string literals, so it stays valid for the whole run.
    for (const auto& format : EXPORTS)
        if (format.google_type == google_type) return format;
    return std::nullopt;
}

// The order matters: characters are replaced first, then trailing spaces and dots go, and the
// empty and reserved checks see what is left. "a/b.txt" becomes "a_b.txt" and then gets its marker
// before ".txt".
std::string _safe_sync_name(std::string_view name, std::string_view file_id) {
    std::string result(name);
    for (char& c : result)
        if (is_windows_invalid(static_cast<unsigned char>(c))) c = '_';
    while (!result.empty() && (result.back() == ' ' || result.back() == '.')) result.pop_back();
    // A name made of dots and spaces alone, such as "...", has been trimmed to nothing by now and
    // needs some text to stand on.
    if (result.empty() || result == "." || result == "..") result = "arquivo";
    const auto stem = ascii_upper(name_stem(result));
    if (std::find(WINDOWS_RESERVED.begin(), WINDOWS_RESERVED.end(), stem) != WINDOWS_RESERVED.end())
        result = "_" + result;
    // Different Drive names can become the same local one: "a:b" and "a?b" both give "a_b". The
    // marker from the ID keeps them apart, and a name that needed no change stays as it is.
    if (result != name || result.size() > MAX_NAME_BYTES) result = _disambiguate_name(result, file_id);
    return result;
}

std::string _disambiguate_name(std::string_view name, std::string_view file_id) {
    // An ID shorter than six characters is used whole, since substr stops at the end of the text.
    return with_marker(name, file_id.substr(0, 6));
}

std::string _disambiguate_name_full(std::string_view name, std::string_view file_id) {
    return with_marker(name, file_id);
}

// One pass over the source text, so a backslash added here is not escaped again. "O'Neil" becomes
// "O\'Neil"; left bare, the quote would end the string inside the query.
std::string escape_query_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out.push_back(c);
    }
    return out;
}

std::string mime_type_for_name(std::string_view file_name) {
    static const std::unordered_map<std::string, std::string_view> table = {
        // text and code
        {".txt", "text/plain"}, {".text", "text/plain"}, {".log", "text/plain"}, {".md", "text/markdown"},
        {".csv", "text/csv"}, {".tsv", "text/tab-separated-values"}, {".htm", "text/html"},
        {".html", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".json", "application/json"}, {".xml", "application/xml"}, {".yaml", "application/yaml"},
        {".yml", "application/yaml"}, {".rtf", "application/rtf"}, {".ics", "text/calendar"},
        {".vcf", "text/vcard"}, {".py", "text/x-python"}, {".c", "text/x-c"}, {".h", "text/x-c"},
        {".cpp", "text/x-c++src"}, {".java", "text/x-java"}, {".sh", "application/x-sh"},
        {".sql", "application/sql"},
        // documents
        {".pdf", "application/pdf"}, {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".dot", "application/msword"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".pps", "application/vnd.ms-powerpoint"},
        {".ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
        {".odt", "application/vnd.oasis.opendocument.text"},
        {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {".odp", "application/vnd.oasis.opendocument.presentation"},
        {".odg", "application/vnd.oasis.opendocument.graphics"},
        {".epub", "application/epub+zip"},
        // images
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"},
        {".gif", "image/gif"}, {".bmp", "image/bmp"}, {".webp", "image/webp"}, {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"},
        {".heic", "image/heic"}, {".heif", "image/heif"}, {".avif", "image/avif"}, {".psd", "image/vnd.adobe.photoshop"},
        // audio
        {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".ogg", "audio/ogg"}, {".oga", "audio/ogg"},
        {".opus", "audio/opus"}, {".flac", "audio/flac"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
        {".wma", "audio/x-ms-wma"}, {".mid", "audio/midi"}, {".midi", "audio/midi"},
        // video
        {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".mov", "video/quicktime"}, {".avi", "video/x-msvideo"},
        {".mkv", "video/x-matroska"}, {".webm", "video/webm"}, {".wmv", "video/x-ms-wmv"},
        {".mpeg", "video/mpeg"}, {".mpg", "video/mpeg"}, {".3gp", "video/3gpp"}, {".flv", "video/x-flv"},
        // archives and binaries
        {".zip", "application/zip"}, {".gz", "application/gzip"}, {".tgz", "application/gzip"},
        {".tar", "application/x-tar"}, {".bz2", "application/x-bzip2"}, {".xz", "application/x-xz"},
        {".7z", "application/x-7z-compressed"}, {".rar", "application/vnd.rar"},
        {".exe", "application/vnd.microsoft.portable-executable"}, {".msi", "application/x-msi"},
        {".dll", "application/vnd.microsoft.portable-executable"}, {".apk", "application/vnd.android.package-archive"},
        {".iso", "application/x-iso9660-image"}, {".jar", "application/java-archive"},
        {".wasm", "application/wasm"},
        // fonts
        {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
    };
    // The table's keys are in lower case and include the dot, so "Photo.JPG" has to arrive here as
    // ".jpg" to be found.
    const auto ext = ascii_lower(name_extension(file_name));
    if (ext.empty()) return "application/octet-stream";
    auto it = table.find(ext);
    return it == table.end() ? std::string("application/octet-stream") : std::string(it->second);
}

}  // namespace pelk
