/*
 * Every request goes through MessageBoxes, which beeps and traces it and then hands it to the
 * virtual RunBox or OpenBox. QtMessageBoxes answers both with a QMessageBox from MakeQtBox. RunBox
 * owns the box and blocks in exec, while OpenBox leaves the box to delete itself on closing and
 * reports the close through the caller's callback.
 */
#include "status/message_boxes.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

#include "platform/ui/dialog_window.h"
#include "platform/ui/warning_beep.h"
#include "platform/win32/windows_1252.h"

namespace korstat {

MessageBoxes::MessageBoxes(const ui::DesktopSession& session, const Trace& trace)
    : session_(session), trace_(trace) {}

// The beep and the trace line come before the box exists, and the trace holds the caption and
// text, each quoted after conversion to UTF-8.
void MessageBoxes::Announce(const BoxRequest& request) {
  ui::Beep(session_, ui::BeepKind::kWarning);
  trace_.Line("box " + Quoted(win32::Windows1252ToUtf8(request.caption)) + " " +
              Quoted(win32::Windows1252ToUtf8(request.text)));
}

BoxAnswer MessageBoxes::Ask(const BoxRequest& request) {
  Announce(request);
  return RunBox(request);
}

void MessageBoxes::Show(const BoxRequest& request, std::function<void()> closed) {
  Announce(request);
  OpenBox(request, std::move(closed));
}

namespace {

QString FromCodePage(const std::string& text) {
  return QString::fromStdString(win32::Windows1252ToUtf8(text));
}

// Counts the visible message boxes among the top-level windows; the box being built is not shown
// yet, so it never counts itself.
int OpenBoxCount() {
  int open = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && qobject_cast<QMessageBox*>(w) != nullptr) ++open;
  }
  return open;
}

}  // namespace

QMessageBox* MakeQtBox(const BoxRequest& request) {
  auto* box = new QMessageBox();
  box->setWindowTitle(FromCodePage(request.caption));
  box->setText(FromCodePage(request.text));
  QPushButton* fallback = nullptr;
  if (request.kind == BoxKind::kQuestion) {
    box->setIcon(QMessageBox::Question);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    fallback = qobject_cast<QPushButton*>(box->button(QMessageBox::Yes));
  } else {
    box->setIcon(QMessageBox::Warning);
    box->setStandardButtons(QMessageBox::Ok);
    fallback = qobject_cast<QPushButton*>(box->button(QMessageBox::Ok));
  }
  if (request.kept_above || request.system_modal) {
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
  }
  ui::PrepareDialog(box, fallback);
  box->setDefaultButton(fallback);
  box->setWindowModality(request.system_modal ? Qt::ApplicationModal : Qt::NonModal);
  box->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const int offset = ui::StackedBoxOffset(OpenBoxCount());
    // Centred on the screen's available area, moved by the stacking offset, then clamped so the
    // whole box stays inside: a box 400 wide whose left edge would fall at 1600, on an area whose
    // right edge is 1919, goes to 1519.
    QPoint place = area.center() - box->rect().center() + QPoint(offset, offset);
    place.setX(std::max(area.left(), std::min(place.x(), area.right() - box->width())));
    place.setY(std::max(area.top(), std::min(place.y(), area.bottom() - box->height())));
    box->move(place);
  }
  return box;
}

BoxAnswer QtMessageBoxes::RunBox(const BoxRequest& request) {
  std::unique_ptr<QMessageBox> box(MakeQtBox(request));
  // Application-modal whatever the request says, because exec holds this call until the box
  // closes.
  box->setWindowModality(Qt::ApplicationModal);
  const int answer = box->exec();
  // A warning box answers kOk however it was closed; for a question, anything other than Yes,
  // closing the window included, counts as kNo.
  if (request.kind != BoxKind::kQuestion) return BoxAnswer::kOk;
  return answer == QMessageBox::Yes ? BoxAnswer::kYes : BoxAnswer::kNo;
}

void QtMessageBoxes::OpenBox(const BoxRequest& request, std::function<void()> closed) {
  QMessageBox* box = MakeQtBox(request);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The box is the connection's context, so the lambda and the callback it owns go away with the
  // box; an empty callback is skipped.
  QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)](int) {
    if (closed) closed();
  });
  box->show();
}

}  // namespace korstat
