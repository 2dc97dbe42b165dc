#pragma once
// Drive items as rows of the cloud tree, and the labels other tabs reuse for
// Drive items (type and date). Each item keeps a map of the Drive item on its
// first column under CLOUD_DATA_ROLE; the map is replaced as a whole when a
// value in it changes.
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <Qt>

#include <optional>
#include <vector>

#include "models.h"

class QTreeWidgetItem;

Q_DECLARE_METATYPE(pelk::RemoteEntry)
Q_DECLARE_METATYPE(std::vector<pelk::RemoteEntry>)
Q_DECLARE_METATYPE(pelk::ShareLink)

namespace pelk::gui {

inline constexpr int CLOUD_DATA_ROLE = Qt::UserRole;

// "Google Docs", "Imagem", "PDF", … for a MIME type; "Arquivo" when nothing matches.
QString _cloud_type_label(const QString& mime_type);

// Drive's RFC 3339 time as "YYYY-MM-DD hh:mm", in UTC as Drive reports it;
// an empty value stays empty.
QString _format_remote_date(const QString& value);

// A tree row for the entry: name, size, type, date, its data map with both
// loading marks false, and for a folder the "Carregando…" placeholder child
// that gives it an expand arrow before its children are known.
QTreeWidgetItem* _cloud_item(const RemoteEntry& entry);

// The data map of a row (empty when it has none).
QVariantMap cloud_item_data(const QTreeWidgetItem* item);
// The "Carregando…" child of a folder not read yet.
bool is_cloud_placeholder(const QTreeWidgetItem* item);
// The row's Drive item; none for a row without a map and for the placeholder.
std::optional<RemoteEntry> cloud_item_entry(const QTreeWidgetItem* item);

// A task's result read as entries: anything else is an empty list.
std::vector<RemoteEntry> entries_from_result(const QVariant& result);

}  // namespace pelk::gui
