#include "gui/styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <QAbstractItemView>
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QStyle>

#include "core/files.h"
#include "core/paths.h"
#include <QColor>
#include <QPalette>

// The theme's images live in the library (a static one): register them when
// the style sheet that names them is linked in.
static int register_theme_images() {
    Q_INIT_RESOURCE(pelk);
    return 0;
}
[[maybe_unused]] static const int theme_images_registered = register_theme_images();

namespace pelk::gui {

const char* const STYLESHEET = R"(
QMainWindow, QWidget {
    background: #0f1115;
    color: #edf1f7;
    font-family: "Segoe UI";
    font-size: 10pt;
}
QLabel {
    background: transparent;
}
QFrame#Card {
    background: #171a21;
    border: 1px solid #252a34;
    border-radius: 14px;
}
QLabel#Title {
    font-size: 22pt;
    font-weight: 700;
}
QLabel#Subtitle {
    color: #9aa4b2;
}
QLabel#StatusGood {
    color: #65d58b;
    font-weight: 600;
}
QLabel#StatusBad {
    color: #ff7b72;
    font-weight: 600;
}
QPushButton {
    background: #6c5ce7;
    border: none;
    border-radius: 8px;
    padding: 9px 14px;
    font-weight: 600;
}
QPushButton:hover {
    background: #7d70eb;
}
QPushButton:disabled {
    background: #363946;
    color: #8b90a0;
}
QPushButton#Secondary {
    background: #252a34;
}
QPushButton#Danger {
    background: #b33a3a;
}
QPushButton#Secondary:hover {
    background: #303641;
}
QPushButton#Danger:hover {
    background: #c44848;
}
QPushButton#Secondary:disabled, QPushButton#Danger:disabled {
    background: #363946;
    color: #8b90a0;
}
QLineEdit, QSpinBox, QListWidget, QTableWidget, QTreeView, QPlainTextEdit {
    background: #12151b;
    color: #edf1f7;
    border: 1px solid #303641;
    border-radius: 7px;
    padding: 7px;
    selection-background-color: #315f9c;
    selection-color: #ffffff;
}
QLineEdit:disabled, QSpinBox:disabled, QPlainTextEdit:disabled, QComboBox:disabled {
    background: #1a1d24;
    color: #6b7280;
    border: 1px solid #252a34;
}
QLineEdit:read-only {
    color: #9aa4b2;
}
QSpinBox {
    padding-right: 24px;
}
QSpinBox::up-button, QSpinBox::down-button {
    subcontrol-origin: border;
    width: 22px;
    background: #252a34;
    border: none;
}
QSpinBox::up-button {
    subcontrol-position: top right;
    border-top-right-radius: 7px;
}
QSpinBox::down-button {
    subcontrol-position: bottom right;
    border-bottom-right-radius: 7px;
}
QSpinBox::up-button:hover, QSpinBox::down-button:hover {
    background: #303641;
}
QSpinBox::up-arrow {
    image: url(:/theme/arrow-up.png);
    width: 10px;
    height: 6px;
}
QSpinBox::down-arrow {
    image: url(:/theme/arrow-down.png);
    width: 10px;
    height: 6px;
}
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off {
    image: url(:/theme/arrow-up-disabled.png);
}
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off {
    image: url(:/theme/arrow-down-disabled.png);
}
QToolTip {
    background: #252a34;
    color: #edf1f7;
    border: 1px solid #3b414d;
    border-radius: 6px;
    padding: 6px;
}
QAbstractItemView {
    background: #12151b;
    color: #edf1f7;
    alternate-background-color: #171b24;
    selection-background-color: #315f9c;
    selection-color: #ffffff;
    outline: 0;
}
QTreeView {
    alternate-background-color: #171b24;
    show-decoration-selected: 1;
}
QTreeView::item {
    color: #edf1f7;
    border: none;
    padding: 3px 2px;
}
QTreeView::item:hover {
    background: #202633;
    color: #ffffff;
}
QTreeView::item:selected, QTreeView::item:selected:active, QTreeView::item:selected:!active {
    background: #315f9c;
    color: #ffffff;
}
QTableWidget {
    alternate-background-color: #171b24;
    gridline-color: #252a34;
}
QTableWidget::item {
    color: #edf1f7;
}
QTableWidget::item:selected, QTableWidget::item:selected:active, QTableWidget::item:selected:!active {
    background: #315f9c;
    color: #ffffff;
}
QTabWidget::pane {
    border: none;
}
QTabBar::tab {
    background: #171a21;
    color: #9aa4b2;
    padding: 10px 16px;
    margin-right: 4px;
    border-radius: 7px;
}
QTabBar::tab:selected {
    background: #252a34;
    color: #ffffff;
}
QHeaderView::section {
    background: #252a34;
    color: #edf1f7;
    border: none;
    padding: 7px;
}
QProgressBar {
    background: #252a34;
    border: none;
    border-radius: 6px;
    text-align: center;
}
QProgressBar::chunk {
    background: #6c5ce7;
    border-radius: 6px;
}
QCheckBox {
    spacing: 8px;
}
QMenu {
    background: #171a21;
    color: #edf1f7;
    border: 1px solid #303641;
    padding: 5px;
}
QMenu::item {
    padding: 7px 22px 7px 10px;
    border-radius: 5px;
}
QMenu::item:selected {
    background: #315f9c;
    color: #ffffff;
}
QMenu::separator {
    height: 1px;
    background: #303641;
    margin: 5px 8px;
}
QComboBox {
    background: #12151b;
    color: #edf1f7;
    border: 1px solid #303641;
    border-radius: 7px;
    padding: 7px;
}
QComboBox QAbstractItemView {
    background: #171a21;
    color: #edf1f7;
}
QScrollBar:vertical {
    background: transparent;
    width: 10px;
}
QScrollBar::handle:vertical {
    background: #3b414d;
    border-radius: 5px;
    min-height: 24px;
}
)";

const char* const CONNECTED_STYLE = "color: #65d58b; font-weight: 600;";
const char* const DISCONNECTED_STYLE = "color: #ff7b72; font-weight: 600;";
const char* const WARNING_STYLE = "color: #e3b341; font-weight: 600;";
const char* const CHECK_BOX_STYLE =
    "QCheckBox { background: transparent; }"
    "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #4a5160; border-radius: 4px;"
    " background: #12151b; }"
    "QCheckBox::indicator:checked { background: #6c5ce7; border-color: #6c5ce7; }"
    "QCheckBox::indicator:disabled { background: #252a34; }";
const char* const SECTION_TITLE_STYLE = "font-size: 12pt; font-weight: 650;";

QPushButton* styled_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    if (object_name) button->setObjectName(QString::fromLatin1(object_name));
    return button;
}

QHBoxLayout* heading_row(const QString& title, std::initializer_list<QPushButton*> buttons, QWidget* parent) {
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(title, parent);
    label->setStyleSheet(QString::fromLatin1(SECTION_TITLE_STYLE));
    row->addWidget(label);
    row->addStretch(1);
    for (QPushButton* button : buttons) row->addWidget(button);
    return row;
}

void _apply_dark_item_view_palette(QAbstractItemView* view) {
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, QColor("#12151b"));
    palette.setColor(QPalette::AlternateBase, QColor("#171b24"));
    palette.setColor(QPalette::Text, QColor("#edf1f7"));
    palette.setColor(QPalette::Highlight, QColor("#315f9c"));
    palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    view->setPalette(palette);
}

}  // namespace pelk::gui

namespace pelk::gui {

QIcon application_icon() {
    const QFileInfo file(QString::fromStdString(path_utf8(icon_file())));
    if (file.exists() && file.isFile()) {
        QIcon icon(file.filePath());
        if (!icon.isNull()) return icon;
    }
    return QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon);
}

}  // namespace pelk::gui
