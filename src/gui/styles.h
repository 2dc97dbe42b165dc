#pragma once
// The dark theme: the application style sheet, the inline colours that the
// tabs reuse by their exact text, and the palette for item views.
class QAbstractItemView;
class QIcon;

namespace pelk::gui {

// Applied to the whole application at start-up. Widgets refer to it by the
// object names Card, Title, Subtitle, StatusGood, StatusBad, Secondary, Danger.
extern const char* const STYLESHEET;

// Inline styles of the connection line and of warnings.
extern const char* const CONNECTED_STYLE;
extern const char* const DISCONNECTED_STYLE;
extern const char* const WARNING_STYLE;

// Sets the view's own palette to the dark item colours, so that a light
// system theme cannot show through alternating or selected rows where the
// style sheet does not reach. Every table and tree of the tabs gets it.
void _apply_dark_item_view_palette(QAbstractItemView* view);

// The program's icon from the resource files (window, tray); the platform's
// drive icon when the file is missing.
QIcon application_icon();

}  // namespace pelk::gui
