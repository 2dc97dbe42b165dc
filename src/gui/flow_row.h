#pragma once
// A row of widgets, right-aligned, that wraps onto further lines when the
// width is short instead of squeezing its widgets below their size: a
// toolbar of many buttons stays readable down to the window's smallest size.
#include <QLayout>
#include <QList>

namespace pelk::gui {

class FlowRow : public QLayout {
public:
    explicit FlowRow(int spacing, QWidget* parent = nullptr);
    ~FlowRow() override;

    void addItem(QLayoutItem* item) override { _items.append(item); }
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    // Everything on one line.
    QSize sizeHint() const override;
    // The widest widget on a line of its own.
    QSize minimumSize() const override;

private:
    // Places the items inside `rect` (only measures when `apply` is false);
    // returns the height used.
    int _arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
};

}  // namespace pelk::gui
