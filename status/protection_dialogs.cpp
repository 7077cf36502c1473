/*
 * Builds the enable, disable and change-password dialogs on ProtectionDialog, which holds the
 * program, the dialog text table and the reboot question. Each dialog's button sends one driver
 * command, reading passwords from the fields as code page 1252 bytes, and then maps the 16-bit
 * answer to a box. Accept follows only success and reject follows a failure. A Yes to a retry
 * question returns with the dialog still open and the fields as typed. On success, enable and
 * disable run the reboot question before accept, so the dialog stays open under RebootPrompt.
 */
#include "status/protection_dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QValidator>
#include <QVBoxLayout>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/ui/dialog_window.h"
#include "platform/win32/windows_1252.h"
#include "status/status_icons.h"
#include "status/status_texts.h"

namespace korstat {
namespace {

constexpr const char* kWin9xText = "Sorry, this program will not work in Win-9X!";
constexpr const char* kWin9xCaption = "No Win-9X";

QString FromCodePage(const std::string& text) {
  return QString::fromStdString(win32::Windows1252ToUtf8(text));
}

// Lets in only what code page 1252 can hold.
class CodePageValidator final : public QValidator {
 public:
  using QValidator::QValidator;
  // Converts the whole text on each edit; a character that code page 1252 cannot hold makes the
  // text Invalid, so the field refuses that edit and keeps its previous text.
  State validate(QString& input, int&) const override {
    std::string bytes;
    return win32::Utf8ToWindows1252(input.toStdString(), &bytes) ? Acceptable : Invalid;
  }
};

QLineEdit* PasswordField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setEchoMode(QLineEdit::Password);
  // The limit counts characters, and the validator keeps each one to a single byte, so it also
  // bounds the bytes sent.
  field->setMaxLength(kMaxPasswordChars);
  field->setValidator(new CodePageValidator(field));
  return field;
}

QLabel* IconLabel(int icon_id, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(DrawIcon(icon_id).pixmap(32, 32));
  return label;
}

// Copies the bytes as they are; an empty text gives an empty vector, and no terminator is added.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

std::string FieldBytes(const QLineEdit* field) {
  std::string bytes;
  // A text that does not convert yields an empty password rather than a partial one.
  if (!win32::Utf8ToWindows1252(field->text().toStdString(), &bytes)) bytes.clear();
  return bytes;
}

ProtectionDialog::ProtectionDialog(StatusProgram& program, RebootQuestion ask_reboot)
    : program_(program), texts_(program.table, kDialogTexts), ask_reboot_(std::move(ask_reboot)) {
  // An empty question is replaced by one that runs RebootPrompt modally; ChangePasswordDialog
  // passes none and gets this default, though it never calls AskReboot.
  if (!ask_reboot_) {
    ask_reboot_ = [this] {
      RebootPrompt prompt(program_);
      prompt.exec();
    };
  }
}

BoxAnswer ProtectionDialog::Box(const char* text_key, const char* caption_key, BoxKind kind) {
  // Box takes the text key first, but BoxRequest lists the caption before the text, so the keys
  // are looked up and placed in the struct's order.
  return program_.boxes->Ask({Text(caption_key), Text(text_key), kind});
}

BoxAnswer ProtectionDialog::FixedBox(const std::string& text, const std::string& caption) {
  return program_.boxes->Ask({caption, text, BoxKind::kWarning});
}

void ProtectionDialog::AskReboot() { ask_reboot_(); }

// ---- Enable protection.
//
//   answer                  box                               then
//   KOR_OK                  none                              reboot prompt, close
//   KOR_DEVICE_NOT_OPEN     NOCDRIVE / NOCDRIVEHDR            close
//   KOR_DEVICE_CALL_FAILED  NODRIVER / NODRIVERHDR            close
//   any other               ENABLEERROR / DRIVERERROR         close
EnableDialog::EnableDialog(StatusProgram& program, RebootQuestion ask_reboot)
    : ProtectionDialog(program, std::move(ask_reboot)) {
  setWindowTitle(FromCodePage(Text("ENABLEPROTHDR:")));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  top->addWidget(IconLabel(StateIcon(false, program.second_edition), this));
  auto* label = new QLabel(FromCodePage(Text("USEROPTION:")), this);
  label->setWordWrap(true);
  top->addWidget(label, 1);
  layout->addLayout(top);
  auto* buttons = new QHBoxLayout();
  enable_ = new QPushButton(FromCodePage(Text("ENABLEBUTTON:")), this);
  cancel_ = new QPushButton(FromCodePage(Text("CANCELBUTTON:")), this);
  buttons->addStretch();
  buttons->addWidget(enable_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  ui::PrepareDialog(this, enable_);
  connect(enable_, &QPushButton::clicked, this, [this] { OnEnable(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void EnableDialog::OnEnable() {
  // No password goes with the enable command, and only KOR_OK counts as success.
  const int16_t answer = program_.driver->Send(kor::KOR_CMD_ENABLE_NEXT_BOOT);
  if (answer == kor::KOR_OK) {
    // The reboot question runs while this dialog is still open, so accept, and with it the return
    // from exec, waits until the prompt is answered.
    AskReboot();
    accept();
    return;
  }
  if (answer == kor::KOR_DEVICE_NOT_OPEN) {
    Box("NOCDRIVE:", "NOCDRIVEHDR:");
  } else if (answer == kor::KOR_DEVICE_CALL_FAILED) {
    Box("NODRIVER:", "NODRIVERHDR:");
  } else {
    Box("ENABLEERROR:", "DRIVERERROR:");
  }
  // After a failure box the dialog always closes by reject; enable offers no retry question.
  reject();
}

// ---- Disable protection.
//
//   answer                              box                               then
//   KOR_OK                              none                              reboot prompt, close
//   KOR_DEVICE_NOT_OPEN                 NOCDRIVE / NOCDRIVEHDR            close
//   KOR_BAD_PASSWORD, _TOO_SHORT        question WRONGPASS / PASSWRONGHDR No closes, Yes stays
//   KOR_NO_TRIES_LEFT                   PASSLIMIT / PASSLIMITHDR          close
//   KOR_WIN9X_REFUSED                   the fixed Win-9X texts            close
//   KOR_DEVICE_CALL_FAILED              NODRIVER / NODRIVERHDR            close
//   any other                           DISABLEERROR / DRIVERERROR        close
DisableDialog::DisableDialog(StatusProgram& program, RebootQuestion ask_reboot)
    : ProtectionDialog(program, std::move(ask_reboot)) {
  setWindowTitle(FromCodePage(Text("DISABLEPROTHDR:")));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  top->addWidget(IconLabel(StateIcon(true, program.second_edition), this));
  auto* label = new QLabel(FromCodePage(Text("ENTERPASS:")), this);
  label->setWordWrap(true);
  top->addWidget(label, 1);
  layout->addLayout(top);
  password_ = PasswordField(this);
  layout->addWidget(password_);
  auto* buttons = new QHBoxLayout();
  disable_ = new QPushButton(FromCodePage(Text("DISABLEBUTTON:")), this);
  cancel_ = new QPushButton(FromCodePage(Text("CANCELBUTTON:")), this);
  buttons->addStretch();
  buttons->addWidget(disable_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  ui::PrepareDialog(this, disable_);
  connect(disable_, &QPushButton::clicked, this, [this] { OnDisable(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void DisableDialog::OnDisable() {
  // The password is sent as its raw bytes, so an empty field sends an empty vector.
  std::vector<uint8_t> password = Bytes(FieldBytes(password_));
  const int16_t answer = program_.driver->Send(kor::KOR_CMD_DISABLE_NEXT_BOOT, &password);
  switch (answer) {
    case kor::KOR_OK:
      AskReboot();
      accept();
      return;
    case kor::KOR_DEVICE_NOT_OPEN: Box("NOCDRIVE:", "NOCDRIVEHDR:"); break;
    case kor::KOR_BAD_PASSWORD:
    case kor::KOR_PASSWORD_TOO_SHORT:
      // Yes returns before reject and leaves the dialog open with the typed password, so it can be
      // corrected and sent again; No falls through to reject.
      if (Box("WRONGPASS:", "PASSWRONGHDR:", BoxKind::kQuestion) == BoxAnswer::kYes) return;
      break;
    case kor::KOR_NO_TRIES_LEFT: Box("PASSLIMIT:", "PASSLIMITHDR:"); break;
    // The Win-9X texts are fixed English strings, not looked up in the table.
    case KOR_WIN9X_REFUSED: FixedBox(kWin9xText, kWin9xCaption); break;
    case kor::KOR_DEVICE_CALL_FAILED: Box("NODRIVER:", "NODRIVERHDR:"); break;
    default: Box("DISABLEERROR:", "DRIVERERROR:"); break;
  }
  reject();
}

// ---- Change password. Before anything is sent: new differs from the confirmation gives
// PASSNOMATCH / PASSNOMATCHHDR, new equals current gives SAMEPASS / SAMEPASSHDR; the dialog stays.
//
//   answer                              box                                    then
//   KOR_PASSWORD_CHANGED                PASSCHANGE / PASSCHANGEHDR             close
//   KOR_DEVICE_NOT_OPEN                 NOCDRIVE / NOCDRIVEHDR                 close
//   KOR_PASSWORD_TOO_SHORT              question PASSLENGTH 6 PASSLENGTH2 /    No closes, Yes stays
//                                       PASSLENGTHHDR
//   KOR_NO_TRIES_LEFT                   PASSLIMIT / PASSLIMITHDR               close
//   KOR_WIN9X_REFUSED                   the fixed Win-9X texts                 close
//   KOR_NEW_PASSWORD_INVALID,           question NEWPASSBAD / NEWPASSBADHDR    No closes, Yes stays
//   KOR_PASSWORD_UNUSABLE (a new password this driver cannot store)
//   KOR_BAD_PASSWORD                    question PASSWRONG / PASSWRONGHDR      No closes, Yes stays
//   KOR_DEVICE_CALL_FAILED              NODRIVER / NODRIVERHDR                 close
//   any other                           PASSERROR / PASSERRORHDR               close
ChangePasswordDialog::ChangePasswordDialog(StatusProgram& program)
    : ProtectionDialog(program, {}) {
  setWindowTitle(FromCodePage(Text("CHANGEPASSHDR:")));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  old_ = PasswordField(this);
  new_ = PasswordField(this);
  verify_ = PasswordField(this);
  grid->addWidget(new QLabel(FromCodePage(Text("OLDPASSTEXT:")), this), 0, 0);
  grid->addWidget(old_, 0, 1);
  grid->addWidget(new QLabel(FromCodePage(Text("NEWPASSTEXT:")), this), 1, 0);
  grid->addWidget(new_, 1, 1);
  grid->addWidget(new QLabel(FromCodePage(Text("VERIFYTEXT:")), this), 2, 0);
  grid->addWidget(verify_, 2, 1);
  layout->addLayout(grid);
  auto* buttons = new QHBoxLayout();
  ok_ = new QPushButton("OK", this);
  cancel_ = new QPushButton(FromCodePage(Text("CANCELBUTTON:")), this);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  ui::PrepareDialog(this, ok_);
  connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void ChangePasswordDialog::OnOk() {
  const std::string current = FieldBytes(old_);
  const std::string fresh = FieldBytes(new_);
  // These checks run before anything is sent, mismatch first. New abc with confirmation abd shows
  // PASSNOMATCH. New and confirmation both abc, with current abc, shows SAMEPASS, as do three
  // empty fields. Either way the dialog stays open.
  if (fresh != FieldBytes(verify_)) {
    Box("PASSNOMATCH:", "PASSNOMATCHHDR:");
    return;
  }
  if (fresh == current) {
    Box("SAMEPASS:", "SAMEPASSHDR:");
    return;
  }
  // The current and new passwords are sent as separate byte vectors, in that order.
  std::vector<uint8_t> data1 = Bytes(current);
  std::vector<uint8_t> data2 = Bytes(fresh);
  const int16_t answer = program_.driver->Send(kor::KOR_CMD_CHANGE_PASSWORD, &data1, &data2);
  switch (answer) {
    case kor::KOR_PASSWORD_CHANGED: Box("PASSCHANGE:", "PASSCHANGEHDR:"); break;
    case kor::KOR_DEVICE_NOT_OPEN: Box("NOCDRIVE:", "NOCDRIVEHDR:"); break;
    case kor::KOR_PASSWORD_TOO_SHORT: {
      // The length text is joined from two table texts around kMinimumPasswordLength, so this box
      // is asked directly rather than through Box.
      const std::string text = Text("PASSLENGTH:") + std::to_string(kMinimumPasswordLength) +
                               Text("PASSLENGTH2:");
      if (program_.boxes->Ask({Text("PASSLENGTHHDR:"), text, BoxKind::kQuestion}) ==
          BoxAnswer::kYes) {
        return;
      }
      break;
    }
    case kor::KOR_NO_TRIES_LEFT: Box("PASSLIMIT:", "PASSLIMITHDR:"); break;
    case KOR_WIN9X_REFUSED: FixedBox(kWin9xText, kWin9xCaption); break;
    case KOR_NEW_PASSWORD_INVALID:
    case kor::KOR_PASSWORD_UNUSABLE:
      if (Box("NEWPASSBAD:", "NEWPASSBADHDR:", BoxKind::kQuestion) == BoxAnswer::kYes) return;
      break;
    case kor::KOR_BAD_PASSWORD:
      if (Box("PASSWRONG:", "PASSWRONGHDR:", BoxKind::kQuestion) == BoxAnswer::kYes) return;
      break;
    case kor::KOR_DEVICE_CALL_FAILED: Box("NODRIVER:", "NODRIVERHDR:"); break;
    default: Box("PASSERROR:", "PASSERRORHDR:"); break;
  }
  // Only KOR_PASSWORD_CHANGED accepts, after its box has been dismissed; every other answer that
  // reaches here, including a No to a retry question, rejects.
  if (answer == kor::KOR_PASSWORD_CHANGED) {
    accept();
  } else {
    reject();
  }
}

// ---- The reboot prompt.
RebootPrompt::RebootPrompt(StatusProgram& program) : program_(program) {
  // The prompt reads the dialog texts through its own table reader, since it is not a
  // ProtectionDialog.
  kor::ConsumerTexts texts(program.table, kDialogTexts);
  setWindowTitle(FromCodePage(texts.Get("REBOOTDLGTITLE:")));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  top->addWidget(IconLabel(StateIcon(!program.unprotected_now, program.second_edition), this));
  auto* label = new QLabel(FromCodePage(texts.Get("REBOOTQUESTION:")), this);
  label->setWordWrap(true);
  top->addWidget(label, 1);
  layout->addLayout(top);
  auto* buttons = new QHBoxLayout();
  now_ = new QPushButton(FromCodePage(texts.Get("REBOOTNOWBUTTON:")), this);
  later_ = new QPushButton(FromCodePage(texts.Get("REBOOTLATERBUTTON:")), this);
  buttons->addStretch();
  buttons->addWidget(now_);
  buttons->addWidget(later_);
  layout->addLayout(buttons);
  ui::PrepareDialog(this, now_);
  connect(now_, &QPushButton::clicked, this, [this] { OnRebootNow(); });
  // Later closes with reject and leaves the reboot to the person.
  connect(later_, &QPushButton::clicked, this, &QDialog::reject);
}

void RebootPrompt::OnRebootNow() {
  // A program without a reboot function counts as a failed reboot with kErrorInvalidHandle, so the
  // failure box shows in that case too.
  const win32::ErrorCode result = program_.reboot ? program_.reboot() : win32::kErrorInvalidHandle;
  if (result != win32::kOk) {
    program_.boxes->Ask({kRebootFailedCaption, kRebootFailedText, BoxKind::kWarning});
  }
  // The prompt accepts whether or not the reboot started, once any failure box has been answered.
  accept();
}

}  // namespace korstat
