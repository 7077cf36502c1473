#include "status/message_boxes.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "platform/ui/warning_beep.h"
#include "platform/win32/windows_1252.h"

namespace korstat {

MessageBoxes::MessageBoxes(const ui::DesktopSession& session, const Trace& trace)
    : session_(session), trace_(trace) {}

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

QMessageBox* MakeBox(const BoxRequest& request) {
  auto* box = new QMessageBox();
  box->setWindowTitle(FromCodePage(request.caption));
  box->setText(FromCodePage(request.text));
  if (request.kind == BoxKind::kQuestion) {
    box->setIcon(QMessageBox::Question);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::Yes);
  } else {
    box->setIcon(QMessageBox::Warning);
    box->setStandardButtons(QMessageBox::Ok);
  }
  Qt::WindowFlags flags = box->windowFlags();
  if (request.kept_above || request.system_modal) flags |= Qt::WindowStaysOnTopHint;
  box->setWindowFlags(flags);
  box->setWindowModality(request.system_modal ? Qt::ApplicationModal : Qt::NonModal);
  box->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    box->move(area.center() - box->rect().center());
  }
  return box;
}

}  // namespace

BoxAnswer QtMessageBoxes::RunBox(const BoxRequest& request) {
  std::unique_ptr<QMessageBox> box(MakeBox(request));
  box->setWindowModality(Qt::ApplicationModal);
  const int answer = box->exec();
  if (request.kind != BoxKind::kQuestion) return BoxAnswer::kOk;
  return answer == QMessageBox::Yes ? BoxAnswer::kYes : BoxAnswer::kNo;
}

void QtMessageBoxes::OpenBox(const BoxRequest& request, std::function<void()> closed) {
  QMessageBox* box = MakeBox(request);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)](int) {
    if (closed) closed();
  });
  box->show();
}

}  // namespace korstat
