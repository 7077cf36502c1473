/*
 * Builds the tray menu's Versions and About dialogs with Qt widgets. Captions come from the
 * program's text table, and those texts and the versions text are converted from Windows-1252 to
 * UTF-8 before display. Both dialogs end in a shared OK row that accepts the dialog. Only the
 * About dialog keeps state: a label that a timer refreshes from the driver while the machine is
 * protected.
 */
#include "status/info_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/result_codes.h"
#include "platform/ui/dialog_window.h"
#include "platform/win32/windows_1252.h"
#include "status/status_icons.h"
#include "status/status_texts.h"

namespace korstat {
namespace {

QString FromCodePage(const std::string& text) {
  return QString::fromStdString(win32::Windows1252ToUtf8(text));
}

QHBoxLayout* OkRow(QDialog* dialog) {
  auto* row = new QHBoxLayout();
  auto* ok = new QPushButton("OK", dialog);
  // As the default button, OK also answers the Enter key.
  ok->setDefault(true);
  ui::UseDialogFrame(dialog);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  row->addStretch();
  row->addWidget(ok);
  return row;
}

}  // namespace

VersionsDialog::VersionsDialog(StatusProgram& program, const std::string& versions_text) {
  kor::ConsumerTexts texts(program.table, GlobalTexts());
  setWindowTitle(FromCodePage(texts.Get("FILEVERHDR:")));
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(FromCodePage(versions_text), this);
  // Plain text, so nothing in the versions text is taken as rich-text markup.
  text_->setTextFormat(Qt::PlainText);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text_);
  layout->addLayout(OkRow(this));
}

AboutDialog::AboutDialog(StatusProgram& program, int32_t last_free_mb) : program_(program) {
  kor::ConsumerTexts texts(program.table, GlobalTexts());
  setWindowTitle(FromCodePage(texts.Get("ABOUTHDR:")));
  // The icon, the DISABLED value and the timer all depend on this one reading taken when the
  // dialog is built.
  const bool protected_now = !program.unprotected_now;
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  auto* image = new QLabel(this);
  image->setPixmap(DrawIcon(StateIcon(protected_now, program.second_edition)).pixmap(48, 48));
  top->addWidget(image);
  auto* product = new QLabel(
      program.second_edition ? "Korvane Guard(R) status program\nKorvane Technologies"
                             : "Ravelin(R) status program\nKorvane Technologies",
      this);
  top->addWidget(product, 1);
  layout->addLayout(top);
  auto* storage = new QHBoxLayout();
  storage->addWidget(new QLabel(FromCodePage(texts.Get("STORAGEFILEREMAIN:")), this));
  value_ = new QLabel(this);
  storage->addWidget(value_, 1);
  layout->addLayout(storage);
  layout->addLayout(OkRow(this));
  // While unprotected, the value stays DISABLED and the timer never starts, so the driver is asked
  // only if Refresh is called directly.
  if (!protected_now) {
    value_->setText(FromCodePage(texts.Get("DISABLED:")));
    return;
  }
  value_->setText(QString::number(last_free_mb) + " MB");
  refresh_.setInterval(kAboutRefreshMs);
  connect(&refresh_, &QTimer::timeout, this, [this] { Refresh(); });
  refresh_.start();
}

void AboutDialog::Refresh() {
  int32_t free_mb = -1;
  // Any status other than KOR_OK shows "-1 MB" rather than whatever the query left in free_mb.
  if (QueryFreeStorageMb(*program_.driver, &free_mb) != kor::KOR_OK) free_mb = -1;
  value_->setText(QString::number(free_mb) + " MB");
}

}  // namespace korstat
