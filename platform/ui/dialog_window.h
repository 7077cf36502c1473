// How every dialog and message box of the programs behaves at the keyboard and on the desktop.
//
// Enter presses the button that has the keyboard focus; when no button has it (a text field, a
// list, a slider), Enter presses the dialog's default button. Space presses the focused button.
// Dialog frames carry a title and a close button, never minimize or maximize buttons. Boxes that
// open while others of the same program are still shown are offset so that none hides another.
#pragma once

class QDialog;
class QPushButton;
class QWidget;

namespace ui {

// Makes every push button of `dialog` (present now) the one Enter presses while it has focus, and
// `fallback` (may be null: keep the dialog's current default) the one pressed otherwise.
// Call once the buttons exist (for a message box: after its buttons were set).
void EnterPressesFocusedButton(QDialog* dialog, QPushButton* fallback = nullptr);

// A dialog's frame: title, system menu and close button, without minimize and maximize buttons.
// Keeps the stays-on-top hint when the window had it.
void UseDialogFrame(QWidget* window);

// Both of the above, and a dialog with a layout keeps the size the layout asks for (so it
// cannot be maximized either): what a modal dialog or a message box gets.
void PrepareDialog(QDialog* dialog, QPushButton* fallback = nullptr);

// The offset, in pixels both ways, of the next box shown while `open_boxes` others of the same
// program are on the screen (0 for the first). Bounded so boxes stay near the screen's middle.
int StackedBoxOffset(int open_boxes);

}  // namespace ui
