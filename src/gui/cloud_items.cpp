/*
 * Turns a RemoteEntry into a tree row and back again. The visible columns hold formatted text,
 * while a QVariantMap under CLOUD_DATA_ROLE in column 0 keeps the raw values, and later actions
 * rebuild their entry from that map alone. Both directions must therefore agree on the key names.
 * Folders start with a marked placeholder child, which the reading functions recognise and refuse
 * to treat as a Drive item.
 */
#include "gui/cloud_items.h"

#include <QStringList>
#include <QTreeWidgetItem>

#include "gui/format.h"

namespace pelk::gui {

namespace {

const QString GOOGLE_APPS = QStringLiteral("application/vnd.google-apps.");

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QString _cloud_type_label(const QString& mime_type) {
    static const std::pair<const char*, const char*> NATIVE[] = {
        {"application/vnd.google-apps.document", "Google Docs"},
        {"application/vnd.google-apps.spreadsheet", "Google Sheets"},
        {"application/vnd.google-apps.presentation", "Google Slides"},
        {"application/vnd.google-apps.drawing", "Google Desenhos"},
    };
    // The exact types are tried before the general prefix below, which would otherwise catch them
    // all. A Google type outside the table, such as "application/vnd.google-apps.form", falls
    // through to "Arquivo Google".
    for (const auto& [mime, label] : NATIVE) {
        if (mime_type == QLatin1String(mime)) return QString::fromUtf8(label);
    }
    if (mime_type.startsWith(GOOGLE_APPS)) return QStringLiteral("Arquivo Google");
    if (mime_type.startsWith(QLatin1String("image/"))) return QStringLiteral("Imagem");
    if (mime_type.startsWith(QLatin1String("video/"))) return QStringLiteral("Vídeo");
    if (mime_type.startsWith(QLatin1String("audio/"))) return QStringLiteral("Áudio");
    if (mime_type == QLatin1String("application/pdf")) return QStringLiteral("PDF");
    return QStringLiteral("Arquivo");
}

QString _format_remote_date(const QString& value) {
    if (value.isEmpty()) return {};
    QString text = value;
    text.replace(QLatin1Char('T'), QLatin1Char(' '));
    text.remove(QLatin1Char('Z'));
    // Sixteen characters are ten for the date, one for the space that replaced the "T" and five
    // for hours and minutes; seconds and fractions are cut off. The time is not converted to the
    // local zone, and a shorter text stays whole.
    return text.left(16);
}

// The new item belongs to no tree yet, so the caller owns it until it inserts it somewhere.
QTreeWidgetItem* _cloud_item(const RemoteEntry& entry) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, qtext(entry.name));
    item->setText(1, entry.is_folder ? QString() : _format_bytes(entry.size));
    item->setText(2, entry.is_folder ? QStringLiteral("Pasta") : _cloud_type_label(qtext(entry.mime_type)));
    item->setText(3, _format_remote_date(qtext(entry.modified_time)));
    QStringList parents;
    for (const auto& parent : entry.parents) parents << qtext(parent);
    // The keys are read back by cloud_item_entry, except "loaded" and "loading", which describe
    // the row and not the Drive item. A missing md5 is stored as empty text and becomes missing
    // again on reading.
    QVariantMap data{
        {QStringLiteral("file_id"), qtext(entry.file_id)},
        {QStringLiteral("name"), qtext(entry.name)},
        {QStringLiteral("mime_type"), qtext(entry.mime_type)},
        {QStringLiteral("is_folder"), entry.is_folder},
        {QStringLiteral("size"), static_cast<qlonglong>(entry.size)},
        {QStringLiteral("modified_time"), qtext(entry.modified_time)},
        {QStringLiteral("md5"), qtext(entry.md5.value_or(""))},
        {QStringLiteral("parents"), parents},
        {QStringLiteral("shared"), entry.shared},
        {QStringLiteral("web_view_link"), qtext(entry.web_view_link)},
        {QStringLiteral("trashed"), entry.trashed},
        {QStringLiteral("loaded"), false},
        {QStringLiteral("loading"), false},
    };
    item->setData(0, CLOUD_DATA_ROLE, data);
    if (entry.is_folder) {
        // The child makes the folder expandable before its contents are known. Its map holds only
        // the "placeholder" mark, so it has no file_id to act on.
        auto* placeholder = new QTreeWidgetItem(item);
        placeholder->setText(0, QStringLiteral("Carregando…"));
        placeholder->setData(0, CLOUD_DATA_ROLE, QVariantMap{{QStringLiteral("placeholder"), true}});
    }
    return item;
}

QVariantMap cloud_item_data(const QTreeWidgetItem* item) {
    return item ? item->data(0, CLOUD_DATA_ROLE).toMap() : QVariantMap();
}

bool is_cloud_placeholder(const QTreeWidgetItem* item) {
    return cloud_item_data(item).value(QStringLiteral("placeholder")).toBool();
}

std::optional<RemoteEntry> cloud_item_entry(const QTreeWidgetItem* item) {
    // Without the type check, a row holding no map would read as an empty one and yield an entry
    // with an empty file_id. Null items, rows without data and placeholders give no entry.
    if (!item || item->data(0, CLOUD_DATA_ROLE).typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap data = cloud_item_data(item);
    if (data.value(QStringLiteral("placeholder")).toBool()) return std::nullopt;
    RemoteEntry entry;
    entry.file_id = data.value(QStringLiteral("file_id")).toString().toStdString();
    entry.name = data.value(QStringLiteral("name")).toString().toStdString();
    // The row does not store a path, so the rebuilt entry carries just its own name here, whatever
    // folder it lies in.
    entry.relative_path = entry.name;
    entry.mime_type = data.value(QStringLiteral("mime_type")).toString().toStdString();
    entry.is_folder = data.value(QStringLiteral("is_folder")).toBool();
    entry.size = data.value(QStringLiteral("size"), 0).toLongLong();
    entry.modified_time = data.value(QStringLiteral("modified_time")).toString().toStdString();
    const QString md5 = data.value(QStringLiteral("md5")).toString();
    if (!md5.isEmpty()) entry.md5 = md5.toStdString();
    for (const QString& parent : data.value(QStringLiteral("parents")).toStringList()) {
        entry.parents.push_back(parent.toStdString());
    }
    entry.shared = data.value(QStringLiteral("shared")).toBool();
    entry.web_view_link = data.value(QStringLiteral("web_view_link")).toString().toStdString();
    entry.trashed = data.value(QStringLiteral("trashed")).toBool();
    return entry;
}

std::vector<RemoteEntry> entries_from_result(const QVariant& result) {
    // A result of another type becomes an empty list, which the caller cannot tell apart from a
    // listing that found nothing.
    if (result.metaType() == QMetaType::fromType<std::vector<RemoteEntry>>()) {
        return result.value<std::vector<RemoteEntry>>();
    }
    return {};
}

}  // namespace pelk::gui
