/*
 * Checks how byte counts are written out and which fonts and colours the theme gives to widgets.
 * The style sheet is tried on labels that differ only in their object names, and the item view
 * palette on a lone table; neither test shows a window. The expected sizes and colours are spelled
 * out here, so changing one in the theme means changing it here too.
 */
#include "gui/format.h"
#include "gui/styles.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

namespace pelk::gui {
namespace {

TEST(FormatBytes, UnitsInStepsOf1024WithOneDecimal) {
    struct Case {
        qint64 bytes;
        const char* text;
    };
    // TiB is MiB times 1024 twice, and 5 * MiB * 1024 below stands for 5 GiB. qint64 has room for
    // the largest case, 1024 * TiB, which is 2 to the 50th.
    const qint64 KiB = 1024, MiB = KiB * 1024, TiB = MiB * 1024 * 1024;
    const Case cases[] = {
        {0, "0.0 B"},
        {1000, "1000.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {MiB + MiB / 2, "1.5 MB"},
        {5 * MiB * 1024, "5.0 GB"},
        {TiB, "1.0 TB"},
        {1024 * TiB, "1024.0 TB"},  // TB is the last unit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_format_bytes(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
    }
}

// The style sheet's named rules reach the widgets that carry the names.
TEST(Theme, ObjectNamesTakeTheirRules) {
    QWidget root;
    root.setStyleSheet(QString::fromUtf8(STYLESHEET));
    auto* layout = new QVBoxLayout(&root);
    auto make_label = [&](const char* name) {
        auto* label = new QLabel(QStringLiteral("x"), &root);
        label->setObjectName(QString::fromLatin1(name));
        layout->addWidget(label);
        return label;
    };
    QLabel* title = make_label("Title");
    QLabel* subtitle = make_label("Subtitle");
    QLabel* good = make_label("StatusGood");
    QLabel* bad = make_label("StatusBad");
    // The unnamed label is the control: it must keep the ordinary size and text colour, so a named
    // rule that reached other labels would fail on it.
    QLabel* plain = make_label("");
    root.ensurePolished();
    // Qt resolves style sheet fonts and colours when a widget is polished, normally on its first
    // showing; nothing is shown here, so polishing is forced before they are read.
    for (QWidget* w : root.findChildren<QWidget*>()) w->ensurePolished();

    EXPECT_EQ(title->font().pointSize(), 22);
    EXPECT_EQ(title->font().weight(), QFont::Bold);
    EXPECT_EQ(plain->font().pointSize(), 10);
    EXPECT_EQ(subtitle->palette().color(QPalette::WindowText), QColor("#9aa4b2"));
    EXPECT_EQ(good->palette().color(QPalette::WindowText), QColor("#65d58b"));
    EXPECT_EQ(good->font().weight(), QFont::DemiBold);
    EXPECT_EQ(bad->palette().color(QPalette::WindowText), QColor("#ff7b72"));
    EXPECT_EQ(plain->palette().color(QPalette::WindowText), QColor("#edf1f7"));
}

TEST(Theme, ItemViewPaletteIsDark) {
    QTableWidget table;
    _apply_dark_item_view_palette(&table);
    const QPalette p = table.palette();
    EXPECT_EQ(p.color(QPalette::Base), QColor("#12151b"));
    EXPECT_EQ(p.color(QPalette::AlternateBase), QColor("#171b24"));
    EXPECT_EQ(p.color(QPalette::Text), QColor("#edf1f7"));
    EXPECT_EQ(p.color(QPalette::Highlight), QColor("#315f9c"));
    EXPECT_EQ(p.color(QPalette::HighlightedText), QColor("#ffffff"));
}

}  // namespace
}  // namespace pelk::gui
