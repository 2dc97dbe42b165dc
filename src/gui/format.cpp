/*
 * Turns a byte count into short text, dividing by 1024 until the value is below 1024 or the last
 * unit is reached.
 */
#include "gui/format.h"

#include <array>

namespace pelk::gui {

QString _format_bytes(qint64 bytes) {
    static constexpr std::array<const char*, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < UNITS.size(); ++i) {
        // 1536 is divided once and gives "1.5 KB".
        if (value < 1024.0 || i + 1 == UNITS.size()) {
            // 'f' formatting is locale-independent: always a point.
            return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(UNITS[i]);
        }
        value /= 1024.0;
    }
    return {};
}

}  // namespace pelk::gui
