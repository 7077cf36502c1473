#include "platform/ui/dialog_window.h"

#include <QDialog>
#include <QLayout>
#include <QPushButton>
#include <algorithm>

namespace ui {

void EnterPressesFocusedButton(QDialog* dialog, QPushButton* fallback) {
  if (dialog == nullptr) return;
  // An auto-default button becomes the dialog's default while it has focus; when it loses focus
  // the dialog's own default comes back. So Enter follows the focus, and the fallback keeps it
  // everywhere else.
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) button->setAutoDefault(true);
  if (fallback != nullptr) fallback->setDefault(true);
}

void UseDialogFrame(QWidget* window) {
  if (window == nullptr) return;
  const Qt::WindowFlags before = window->windowFlags();
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (before.testFlag(Qt::WindowStaysOnTopHint)) flags |= Qt::WindowStaysOnTopHint;
  window->setWindowFlags(flags);
}

void PrepareDialog(QDialog* dialog, QPushButton* fallback) {
  UseDialogFrame(dialog);
  // The size its layout asks for, and no other: a window manager offers no maximize for it.
  if (QLayout* layout = dialog->layout()) layout->setSizeConstraint(QLayout::SetFixedSize);
  EnterPressesFocusedButton(dialog, fallback);
}

int StackedBoxOffset(int open_boxes) {
  constexpr int kStep = 28;
  constexpr int kMostSteps = 8;  // then the series starts again at the middle
  if (open_boxes <= 0) return 0;
  return kStep * (open_boxes % (kMostSteps + 1));
}

}  // namespace ui
