/*
 * Checks each path on disk, measures it and hands the database one upload job for it, all on the
 * calling thread, so a large folder holds the caller up while its tree is measured.
 */
#include "gui/upload_jobs.h"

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
        // Cleaning drops a trailing slash: "/a/docs/" would otherwise give an empty fileName() and
        // so a job without a display name.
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

}  // namespace pelk::gui
