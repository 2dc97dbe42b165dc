#pragma once
#include <QString>
#include <QtGlobal>

namespace pelk::gui {

// A byte count for people: B, KB, MB, GB or TB in steps of 1024, one decimal
// place, a point as separator ("1.5 MB"). TB is the last unit.
QString _format_bytes(qint64 bytes);

}  // namespace pelk::gui
