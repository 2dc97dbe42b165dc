/*
 * Builds the job records of the transfer queue and stores them in the database; no bytes are moved
 * here. Source and destination swap sides with the direction: an upload runs from a local path to
 * a Drive folder ID, a download from a file ID to a local directory.
 */
#include "gui/transfer_jobs.h"

#include <QDir>
#include <QFileInfo>

#include "core/files.h"
#include "database.h"
#include "models.h"
#include "transfers/transfer_queue.h"

namespace pelk::gui {

int enqueue_uploads(Database& database, const QStringList& paths, const QString& parent_id) {
    int count = 0;
    for (const QString& path : paths) {
        // Cleaning drops a trailing slash, with which fileName() would be empty: "/home/a/docs/"
        // gives the name "docs".
        const QFileInfo info(QDir::cleanPath(path));
        if (!info.exists()) continue;
        TransferJob job;
        job.direction = std::string(to_text(TransferDirection::UPLOAD));
        job.source = path.toStdString();
        job.destination = parent_id.toStdString();
        job.parent_id = job.destination;
        job.display_name = info.fileName().toStdString();
        if (info.isFile()) job.total_bytes = info.size();
        else if (info.isDir()) job.total_bytes = TransferQueue::_tree_size(utf8_path(path.toStdString()));
        database.enqueue_transfer(job);
        ++count;
    }
    return count;
}

std::int64_t enqueue_download(Database& database, const RemoteEntry& entry, const QString& directory) {
    TransferJob job;
    job.direction = std::string(to_text(TransferDirection::DOWNLOAD));
    job.source = entry.file_id;
    job.destination = directory.toStdString();
    job.display_name = entry.name;
    job.total_bytes = entry.size;
    job.remote_file_id = entry.file_id;
    // Only the first parent is recorded; an entry that lists none counts as lying in "root".
    job.parent_id = entry.parents.empty() ? "root" : entry.parents.front();
    return database.enqueue_transfer(job);
}

QString downloads_folder() { return QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")); }

}  // namespace pelk::gui
