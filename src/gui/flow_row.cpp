/*
 * Places items left to right in lines that break at the given width. One routine, _arrange, does
 * both the measuring and the placing, so for the same width heightForWidth reports the height that
 * setGeometry then uses.
 */
#include "gui/flow_row.h"

#include <QWidget>

#include <algorithm>

namespace pelk::gui {

FlowRow::FlowRow(int spacing, QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

// takeAt shortens the list on each pass and gives null once it is empty, which ends the loop.
FlowRow::~FlowRow() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

QLayoutItem* FlowRow::takeAt(int index) {
    if (index < 0 || index >= _items.size()) return nullptr;
    return _items.takeAt(index);
}

int FlowRow::heightForWidth(int width) const { return _arrange(QRect(0, 0, width, 0), false); }

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

QSize FlowRow::sizeHint() const {
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : _items) {
        const QSize hint = item->sizeHint();
        width += hint.width() + (width > 0 ? spacing() : 0);
        height = std::max(height, hint.height());
    }
    return {width, height};
}

QSize FlowRow::minimumSize() const {
    int width = 0;
    for (const QLayoutItem* item : _items) width = std::max(width, item->sizeHint().width());
    return {width, heightForWidth(width)};
}

int FlowRow::_arrange(const QRect& rect, bool apply) const {
    const int gap = spacing();
    int top = rect.y();
    int start = 0;
    while (start < _items.size()) {
        // As many items as fit on this line (at least one).
        int end = start;
        int line_width = 0;
        int line_height = 0;
        while (end < _items.size()) {
            const QSize hint = _items[end]->sizeHint();
            const int wanted = line_width + (end > start ? gap : 0) + hint.width();
            // With width 100, gap 10 and items 45 wide, two fit (45 + 10 + 45 = 100) and a third
            // would need 155. The end > start test accepts a first item of any width; without it
            // the outer loop would never advance.
            if (end > start && wanted > rect.width()) break;
            line_width = wanted;
            line_height = std::max(line_height, hint.height());
            ++end;
        }
        if (apply) {
            int x = rect.x() + std::max(0, rect.width() - line_width);
            for (int i = start; i < end; ++i) {
                const QSize hint = _items[i]->sizeHint();
                _items[i]->setGeometry(QRect(QPoint(x, top + (line_height - hint.height()) / 2), hint));
                x += hint.width() + gap;
            }
        }
        top += line_height + gap;
        start = end;
    }
    // The loop adds a gap after the last line too, so it comes off here; with no items that leaves
    // -gap, raised to 0.
    return std::max(0, top - rect.y() - gap);
}

}  // namespace pelk::gui
