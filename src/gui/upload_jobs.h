#pragma once
// Upload jobs of the persistent transfer queue, as the window stores them
// for files and folders the user picked or dropped.
#include <QString>
#include <QStringList>

namespace pelk {
class Database;
}

namespace pelk::gui {

// Stores one pending upload per path into the Drive folder `parent_id`: the
// path as given, its name, and its size (a folder's: every regular file below
// it, links left out). A path where nothing exists any more is left out.
// Returns how many jobs were stored.
int enqueue_uploads(Database& database, const QStringList& paths, const QString& parent_id);

}  // namespace pelk::gui
