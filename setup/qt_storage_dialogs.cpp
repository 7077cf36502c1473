/*
 * Builds the storage setup's Qt dialogs: a multi-selection drive list, a size window whose slider
 * and text field mirror each other in hundredths of a megabyte, a password window with
 * verification, and a progress window. QtStorageDialogs wraps them: each method runs one modal
 * dialog and returns nothing on cancel. EnsureWidgetApplication must succeed before any widget is
 * made, which MakeQtStorageDialogs and ShowQtMessageBox check first. The wait window lives between
 * ShowWait and CloseWait, with events processed after each change so it repaints.
 */
#include "setup/qt_storage_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QValidator>
#include <QVBoxLayout>
#include <cstdlib>

#include "platform/ui/dialog_window.h"
#include "platform/win32/windows_1252.h"
#include "setup/storage_sizes.h"

namespace setup {
namespace {

// Each byte maps to one Latin-1 character, so texts are shown without any UTF-8 decoding.
QString Text(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }

QString Megabytes(int64_t hundredths) { return Text(FormatHundredths(hundredths, " MB")); }

// Clamps to the slider's int range: negative values become 0, and anything above 2147483647
// becomes 2147483647.
int SliderValue(int64_t hundredths) {
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(hundredths, 0), 0x7FFFFFFF));
}

}  // namespace

bool EnsureWidgetApplication() {
  // An existing QApplication is reused. Any other application object already present means widgets
  // cannot be made, so the call fails.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) return true;
  if (QCoreApplication::instance() != nullptr) return false;  // a program without widgets
  const char* display = std::getenv("DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // With neither a display nor a chosen platform there is nowhere to show widgets, so false is
  // returned instead of creating an application.
  if ((display == nullptr || *display == 0) && (platform == nullptr || *platform == 0)) return false;
  // argc and argv are static because QApplication keeps references to them for its whole life.
  static int argc = 1;
  static char name[] = "wardsetup";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives as long as the process
  return true;
}

DriveListWindow::DriveListWindow(const std::vector<std::string>& names, bool all_selected) {
  setWindowTitle("Create Storage Files");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Select the drive(s) you wish to configure."));
  list_ = new QListWidget;
  list_->setObjectName("driveList");
  list_->setSelectionMode(QAbstractItemView::MultiSelection);
  for (const std::string& n : names) list_->addItem(Text(n));
  // all_selected preselects every row; otherwise no row starts selected.
  if (all_selected) list_->selectAll();
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  // Continue is an extra accept-role button beside Ok, so either one closes the dialog as
  // accepted.
  QPushButton* go_on = buttons->addButton("Continue", QDialogButtonBox::AcceptRole);
  go_on->setObjectName("continueButton");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancelButton");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  ui::PrepareDialog(this, buttons->button(QDialogButtonBox::Ok));
}

std::vector<size_t> DriveListWindow::Chosen() const {
  std::vector<size_t> rows;
  // Rows are given by index, in list order, so the caller maps them back to the names it passed.
  for (int i = 0; i < list_->count(); ++i) {
    if (list_->item(i)->isSelected()) rows.push_back(static_cast<size_t>(i));
  }
  return rows;
}

SizeWindow::SizeWindow(const SizeDialogFacts& facts) : facts_(facts) {
  setWindowTitle("Configure Storage Area");
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox("Hard Drive Information");
  auto* figures = new QVBoxLayout(group);
  figures->addWidget(new QLabel("Current Storage Size: " + Megabytes(facts.current)));
  figures->addWidget(new QLabel("Hard Drive Size: " + Megabytes(facts.capacity)));
  figures->addWidget(new QLabel("Available Space: " + Megabytes(facts.available)));
  layout->addWidget(group);
  layout->addWidget(new QLabel("Recommended Minimum: " + Megabytes(facts.minimum)));
  layout->addWidget(new QLabel("Recommended Maximum: " + Megabytes(facts.maximum)));
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName("sizeSlider");
  // Both ends are in hundredths: a minimum of 50000 and a maximum of 200000 let the slider move
  // from 500 MB to 2000 MB.
  slider_->setRange(SliderValue(facts.minimum), SliderValue(facts.maximum));
  slider_->setValue(SliderValue(facts.preset));
  layout->addWidget(slider_);
  auto* row = new QHBoxLayout;
  // The field starts with the preset, the same value the slider shows.
  field_ = new QLineEdit(Text(FormatHundredths(facts.preset)));
  field_->setObjectName("sizeField");
  field_->setMaxLength(16);
  row->addWidget(field_);
  row->addWidget(new QLabel("MB"));
  layout->addLayout(row);
  auto* advice = new QLabel(
      "Select the amount of storage area to reserve.\n\nThis area will be used to manage the "
      "temporary changes that occur to the system while the protection is enabled.");
  advice->setWordWrap(true);
  layout->addWidget(advice);
  auto* create = new QPushButton("Create Storage Area");
  create->setObjectName("createButton");
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancelButton");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(create);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // A drive whose minimum is its maximum leaves nothing to slide: the field still takes a value.
  slider_->setEnabled(slider_->minimum() < slider_->maximum());
  ui::PrepareDialog(this, create);
  setMaximumWidth(480);
  // Moving the slider rewrites the field. textEdited fires only for the user's typing, not for
  // setText, so this does not feed back into the slider.
  connect(slider_, &QSlider::valueChanged, this,
          [this](int value) { field_->setText(Text(FormatHundredths(value))); });
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Text that does not parse leaves the slider where it is. The blocker keeps valueChanged
    // silent, so the user's own text is not replaced by the formatted value.
    if (auto v = ParseHundredths(text.toStdString())) {
      const QSignalBlocker quiet(slider_);
      slider_->setValue(SliderValue(*v));
    }
  });
  connect(create, &QPushButton::clicked, this, &SizeWindow::Create);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The field's text decides, not the slider. When AcceptSizeText refuses it, chosen_ is unchanged
// and the dialog stays open.
void SizeWindow::Create() {
  if (auto v = AcceptSizeText(field_->text().toStdString(), facts_.windows_drive)) {
    chosen_ = *v;
    accept();
  }
}

namespace {

// The code page 1252 bytes of a field, the one encoding of passwords (the field lets in nothing
// else).
std::string CodePageBytes(const QLineEdit* field) {
  std::string bytes;
  // A field whose text has no code page 1252 form yields empty bytes.
  if (!win32::Utf8ToWindows1252(field->text().toStdString(), &bytes)) bytes.clear();
  return bytes;
}

class CodePageValidator final : public QValidator {
 public:
  using QValidator::QValidator;
  // Any character without a code page 1252 form makes the whole input Invalid, so the keystroke
  // that would add it is refused.
  State validate(QString& input, int&) const override {
    std::string bytes;
    return win32::Utf8ToWindows1252(input.toStdString(), &bytes) ? Acceptable : Invalid;
  }
};

}  // namespace

PasswordWindow::PasswordWindow() {
  setWindowTitle("Enter Password");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(
      "Please enter a password.\n\nThis password will be associated with the new storage file "
      "that you are creating."));
  layout->addWidget(new QLabel("Enter Password"));
  password_ = new QLineEdit;
  password_->setObjectName("passwordField");
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(256);
  password_->setValidator(new CodePageValidator(password_));
  layout->addWidget(password_);
  layout->addWidget(new QLabel("Verify Password"));
  verify_ = new QLineEdit;
  verify_->setObjectName("verifyField");
  verify_->setEchoMode(QLineEdit::Password);
  verify_->setMaxLength(256);
  verify_->setValidator(new CodePageValidator(verify_));
  layout->addWidget(verify_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("okButton");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancelButton");
  // Ok runs Check instead of accept, so the dialog stays open until the passwords are judged.
  connect(buttons, &QDialogButtonBox::accepted, this, &PasswordWindow::Check);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  ui::PrepareDialog(this, buttons->button(QDialogButtonBox::Ok));
}

std::string PasswordWindow::Password() const { return CodePageBytes(password_); }

void PasswordWindow::Check() {
  // A verdict of 1 accepts and -1 rejects; any other value keeps the window open for another try.
  const int verdict = AcceptPasswords(Password(), CodePageBytes(verify_));
  if (verdict == 1) accept();
  if (verdict == -1) reject();
}

WaitWindow::WaitWindow() {
  // CustomizeWindowHint with no other hints turns off the default title-bar buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(
      "Please wait while the storage area is being configured.  This could take a few moments.  "
      "Please do not reset your system."));
  bar_ = new QProgressBar;
  bar_->setObjectName("progress");
  bar_->setRange(0, 100);
  layout->addWidget(bar_);
  // The window is not modal, so the caller's work goes on while it shows.
  setModal(false);
}

void WaitWindow::SetPercent(int percent) { bar_->setValue(percent); }

namespace {

class QtStorageDialogs : public StorageDialogs {
 public:
  std::optional<std::vector<size_t>> ChooseDrives(const std::vector<std::string>& names,
                                                  bool all_selected) override {
    // Each dialog lives on the stack and runs modally through exec; its result is read after it
    // closes and before it is destroyed.
    DriveListWindow w(names, all_selected);
    if (w.exec() != QDialog::Accepted) return std::nullopt;
    return w.Chosen();
  }
  std::optional<int64_t> ChooseSize(const SizeDialogFacts& facts) override {
    SizeWindow w(facts);
    if (w.exec() != QDialog::Accepted) return std::nullopt;
    return w.Chosen();
  }
  std::optional<std::string> AskPassword() override {
    PasswordWindow w;
    if (w.exec() != QDialog::Accepted) return std::nullopt;
    return w.Password();
  }
  void ShowWait() override {
    wait_ = std::make_unique<WaitWindow>();
    wait_->show();
    // processEvents lets the window paint before the caller's blocking work begins.
    QCoreApplication::processEvents();
  }
  void ShowProgress(int percent) override {
    // A progress call before ShowWait only processes events.
    if (wait_) wait_->SetPercent(percent);
    QCoreApplication::processEvents();
  }
  // Resetting deletes the window, which closes it.
  void CloseWait() override { wait_.reset(); }

 private:
  std::unique_ptr<WaitWindow> wait_;
};

}  // namespace

// The result is nullptr when no widget application can exist, so callers must check it.
std::unique_ptr<StorageDialogs> MakeQtStorageDialogs() {
  if (!EnsureWidgetApplication()) return nullptr;
  return std::make_unique<QtStorageDialogs>();
}

std::optional<BoxAnswer> ShowQtMessageBox(const std::string& text, const std::string& caption,
                                          BoxButtons buttons) {
  if (!EnsureWidgetApplication()) return std::nullopt;
  // Every box uses the warning icon, with either Yes and No or Ok alone.
  QMessageBox box(QMessageBox::Warning, Text(caption), Text(text),
                  buttons == BoxButtons::kYesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
  auto* fallback = qobject_cast<QPushButton*>(
      box.button(buttons == BoxButtons::kYesNo ? QMessageBox::Yes : QMessageBox::Ok));
  // Yes, or Ok when it stands alone, is made the default button.
  ui::PrepareDialog(&box, fallback);
  box.setDefaultButton(fallback);
  const int answer = box.exec();
  // With Ok alone, any way of closing counts as Ok. With Yes and No, anything but Yes, closing the
  // box included, counts as No.
  if (buttons == BoxButtons::kOk) return BoxAnswer::kOk;
  return answer == QMessageBox::Yes ? BoxAnswer::kYes : BoxAnswer::kNo;
}

}  // namespace setup
