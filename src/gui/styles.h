#pragma once
#include <initializer_list>

// The dark theme: the application style sheet, the inline colours that the
// tabs reuse by their exact text, and the palette for item views.
class QAbstractItemView;
class QHBoxLayout;
class QIcon;
class QPushButton;
class QString;
class QWidget;

namespace pelk::gui {

// Applied to the whole application at start-up. Widgets refer to it by the
// object names Card, Title, Subtitle, StatusGood, StatusBad, Secondary, Danger.
extern const char* const STYLESHEET;

// Inline styles of the connection line and of warnings.
extern const char* const CONNECTED_STYLE;
extern const char* const DISCONNECTED_STYLE;
extern const char* const WARNING_STYLE;
// The heading of a page's first row ("Fila persistente de transferências").
extern const char* const SECTION_TITLE_STYLE;

// A push button with a style sheet object name ("Secondary", "Danger"), or
// the main colour when `object_name` is null.
QPushButton* styled_button(const QString& text, const char* object_name, QWidget* parent);

// Check boxes whose boxes stay visible on the dark theme, checked or not,
// with a transparent background (inside cards and dialogs).
extern const char* const CHECK_BOX_STYLE;

// A page's first row: its title in SECTION_TITLE_STYLE, a stretch, the buttons.
QHBoxLayout* heading_row(const QString& title, std::initializer_list<QPushButton*> buttons, QWidget* parent);

// Sets the view's own palette to the dark item colours, so that a light
// system theme cannot show through alternating or selected rows where the
// style sheet does not reach. Every table and tree of the tabs gets it.
void _apply_dark_item_view_palette(QAbstractItemView* view);

// The program's icon from the resource files (window, tray); the platform's
// drive icon when the file is missing.
QIcon application_icon();

}  // namespace pelk::gui
