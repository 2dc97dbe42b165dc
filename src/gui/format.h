#pragma once
#include <QString>
#include <QtGlobal>

#include <string_view>

namespace pelk::gui {

// UTF-8 text of the core as a QString (APP_NAME, messages, paths).
inline QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A byte count for people: B, KB, MB, GB or TB in steps of 1024, one decimal
// place, a point as separator ("1.5 MB"). TB is the last unit.
QString _format_bytes(qint64 bytes);

}  // namespace pelk::gui
