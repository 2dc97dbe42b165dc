#pragma once
// Jobs of the persistent transfer queue as the window's pages store them:
// uploads of files and folders the user picked or dropped, and downloads of
// Drive items. After storing, a page calls AppContext::transfer_was_queued.
#include <QString>
#include <QStringList>

#include <cstdint>

#include "models.h"

namespace pelk {
class Database;
}

namespace pelk::gui {

// Stores one pending upload per path into the Drive folder `parent_id`: the
// path as given, its name, and its size (a folder's: every regular file below
// it, links left out). A path where nothing exists any more is left out.
// Returns how many jobs were stored.
int enqueue_uploads(Database& database, const QStringList& paths, const QString& parent_id);

// Stores a pending download of the item (a folder brings its whole tree)
// into the local `directory`; returns the job's ID.
std::int64_t enqueue_download(Database& database, const RemoteEntry& entry, const QString& directory);

// Where a download dialog starts: "Downloads" in the user's home folder.
QString downloads_folder();

}  // namespace pelk::gui
