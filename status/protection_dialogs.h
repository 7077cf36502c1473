// The protection control dialogs: enable protection for the next start, disable it with the
// password, change the password, and the reboot prompt that follows a successful enable or
// disable. The driver keeps every password rule (length, tries); a dialog sends what was typed and
// maps each answer to a message box, as the tables in the .cpp file say.
//
// Texts are looked up each time a dialog opens (status_texts.h, kDialogTexts). Password fields
// are masked, hold at most kMaxPasswordChars characters and refuse characters outside code page
// 1252 (a password is sent as its code page 1252 bytes, without a terminating zero).
//
// The dialogs are modal when run with exec(); their buttons can also be pressed by a test on a
// shown dialog. A dialog closes itself with accept() or reject().
#pragma once
#include <QDialog>
#include <functional>
#include <string>

#include "common/text_table.h"
#include "status/status_program.h"

class QLineEdit;
class QPushButton;

namespace korstat {

constexpr int kMaxPasswordChars = 256;
// The minimum length the driver asks of a new password, as the length message names it.
constexpr int kMinimumPasswordLength = 6;

// Fixed texts of the machine restart's failure.
constexpr const char* kRebootFailedCaption = "Reboot Failed";
constexpr const char* kRebootFailedText =
    "The computer could not be restarted. Please restart it yourself.";

// How a successful enable or disable asks about the restart (the reboot prompt by default).
using RebootQuestion = std::function<void()>;

class ProtectionDialog : public QDialog {
 public:
  ProtectionDialog(StatusProgram& program, RebootQuestion ask_reboot);

 protected:
  // Shows a box with the dialog texts of the two keys; the answer of a question.
  BoxAnswer Box(const char* text_key, const char* caption_key, BoxKind kind = BoxKind::kWarning);
  BoxAnswer FixedBox(const std::string& text, const std::string& caption);
  void AskReboot();
  const std::string& Text(const char* key) const { return texts_.Get(key); }

  StatusProgram& program_;
  kor::ConsumerTexts texts_;
  RebootQuestion ask_reboot_;
};

class EnableDialog final : public ProtectionDialog {
 public:
  EnableDialog(StatusProgram& program, RebootQuestion ask_reboot);
  QPushButton* enable_button() const { return enable_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  void OnEnable();
  QPushButton* enable_;
  QPushButton* cancel_;
};

class DisableDialog final : public ProtectionDialog {
 public:
  DisableDialog(StatusProgram& program, RebootQuestion ask_reboot);
  QLineEdit* password_field() const { return password_; }
  QPushButton* disable_button() const { return disable_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  void OnDisable();
  QLineEdit* password_;
  QPushButton* disable_;
  QPushButton* cancel_;
};

class ChangePasswordDialog final : public ProtectionDialog {
 public:
  explicit ChangePasswordDialog(StatusProgram& program);
  QLineEdit* old_field() const { return old_; }
  QLineEdit* new_field() const { return new_; }
  QLineEdit* verify_field() const { return verify_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  void OnOk();
  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* verify_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

// "Reboot now" (the default) asks the machine for a forced restart; "Reboot later" closes.
class RebootPrompt final : public QDialog {
 public:
  explicit RebootPrompt(StatusProgram& program);
  QPushButton* now_button() const { return now_; }
  QPushButton* later_button() const { return later_; }

 private:
  void OnRebootNow();
  StatusProgram& program_;
  QPushButton* now_;
  QPushButton* later_;
};

// The code page 1252 bytes of a password field (its validator lets nothing else in).
std::string FieldBytes(const QLineEdit* field);

}  // namespace korstat
