// Test helpers: drive a dialog from the keyboard as a person does (Tab to move the focus, then
// Enter or Space to the widget that has it).
#pragma once
#include <QTest>
#include <QWidget>

namespace ui::test {

// Shows `window` and makes it the active one, so focus changes reach its buttons.
inline void ShowActive(QWidget* window) {
  window->show();
  window->activateWindow();
  (void)QTest::qWaitForWindowActive(window, 1000);
}

// Presses Tab until `target` has the focus (at most 20 times); false when it never gets it.
inline bool TabTo(QWidget* window, QWidget* target) {
  for (int i = 0; i < 20 && window->focusWidget() != target; ++i) {
    QTest::keyClick(window->focusWidget() != nullptr ? window->focusWidget() : window, Qt::Key_Tab);
  }
  return window->focusWidget() == target;
}

// One key to whatever has the focus in `window`.
inline void Press(QWidget* window, Qt::Key key) {
  QTest::keyClick(window->focusWidget() != nullptr ? window->focusWidget() : window, key);
}

}  // namespace ui::test
