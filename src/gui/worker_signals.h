#pragma once
#include <QObject>
#include <QString>
#include <QVariant>

namespace pelk::gui {

// The logger of the window and its workers.
inline constexpr const char* WINDOW_LOGGER = "gui.main_window";

// The signals every worker reports through. A run ends with exactly one of
// `finished` and `error`; `status` and `progress` come before it.
class WorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void status(const QString& text);
    void progress(const QString& label, qint64 done, qint64 total);
    void finished(const QVariant& result);
    void error(const QString& message);
    void account(const QVariant& details);
    // The sync worker's pass stopped because the configured folders are not
    // the synchronised pair; `reason` is a PairMismatch. Comes before `error`.
    void pair_changed(int reason);
};

}  // namespace pelk::gui
