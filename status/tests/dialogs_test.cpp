// The protection dialogs: what each driver answer shows and whether the dialog stays, the checks
// before a password change, the fields, the reboot prompt, and the keyboard (Enter presses the
// focused button, the default one when a field has the focus; Space presses the focused button).
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/ui/tests/dialog_keys.h"
#include "status/message_boxes.h"
#include "status/protection_dialogs.h"
#include "status/tests/fixture.h"

namespace korstat {
namespace {

using kor::KOR_BAD_PASSWORD;
using kor::KOR_DEVICE_CALL_FAILED;
using kor::KOR_DEVICE_NOT_OPEN;
using kor::KOR_NO_TRIES_LEFT;
using kor::KOR_OK;
using kor::KOR_PASSWORD_CHANGED;
using kor::KOR_PASSWORD_TOO_SHORT;
using kor::KOR_PASSWORD_UNUSABLE;

// One scripted driver answer and the outcome it must lead to. The reply only matters when the box
// is a question.
struct AnswerCase {
  int16_t answer;
  BoxAnswer reply;       // to a question
  const char* caption;   // "" for no box
  bool open_after;       // the dialog still open
  bool reboot_prompt;
};

// A real mouse click, so the button's clicked signal runs the dialog's handler as a person's click
// would.
void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

// Enable takes no password: only success asks about the reboot, and each failure shows one box and
// closes the dialog.
TEST(EnableDialog, AnswersToBoxes) {
  const std::vector<AnswerCase> cases = {
      {KOR_OK, BoxAnswer::kOk, "", false, true},
      {KOR_DEVICE_NOT_OPEN, BoxAnswer::kOk, "No Access", false, false},
      {KOR_DEVICE_CALL_FAILED, BoxAnswer::kOk, "No Driver Present", false, false},
      {kor::KOR_SECTOR_IO_FAILED, BoxAnswer::kOk, "Driver Error", false, false},
  };
  for (const AnswerCase& c : cases) {
    // Each case gets a fresh program, so scripted answers, sent requests and boxes shown never
    // carry over.
    test::TestProgram t;
    t.driver.Script(kor::KOR_CMD_ENABLE_NEXT_BOOT, {c.answer});
    int prompts = 0;
    // The counter stands in for the reboot prompt, so the test sees whether the question was asked
    // without opening it.
    EnableDialog dialog(t.program, [&prompts] { ++prompts; });
    dialog.show();
    Click(dialog.enable_button());
    EXPECT_EQ(dialog.isVisible(), c.open_after) << c.answer;
    EXPECT_EQ(prompts, c.reboot_prompt ? 1 : 0) << c.answer;
    // An empty caption means no box at all, not one box with an empty caption.
    EXPECT_EQ(t.boxes.Captions(), std::string(c.caption).empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.caption})
        << c.answer;
  }
}

// KOR_PASSWORD_TOO_SHORT gets the "Wrong Password" box here, unlike in the change-password dialog.
// A yes to it, or to a wrong password, keeps the dialog open for another try.
TEST(DisableDialog, AnswersToBoxes) {
  const std::vector<AnswerCase> cases = {
      {KOR_OK, BoxAnswer::kOk, "", false, true},
      {KOR_DEVICE_NOT_OPEN, BoxAnswer::kOk, "No Access", false, false},
      {KOR_BAD_PASSWORD, BoxAnswer::kYes, "Wrong Password", true, false},
      {KOR_BAD_PASSWORD, BoxAnswer::kNo, "Wrong Password", false, false},
      {KOR_PASSWORD_TOO_SHORT, BoxAnswer::kYes, "Wrong Password", true, false},
      {KOR_NO_TRIES_LEFT, BoxAnswer::kOk, "Exceeded Password Limit", false, false},
      {KOR_WIN9X_REFUSED, BoxAnswer::kOk, "No Win-9X", false, false},
      {KOR_DEVICE_CALL_FAILED, BoxAnswer::kOk, "No Driver Present", false, false},
      {kor::KOR_NO_RECORD, BoxAnswer::kOk, "Driver Error", false, false},
  };
  for (const AnswerCase& c : cases) {
    test::TestProgram t;
    t.driver.Script(kor::KOR_CMD_DISABLE_NEXT_BOOT, {c.answer});
    // The single reply answers the one box the case shows.
    t.boxes.answers = {c.reply};
    int prompts = 0;
    DisableDialog dialog(t.program, [&prompts] { ++prompts; });
    dialog.show();
    QTest::keyClicks(dialog.password_field(), "secret1");
    Click(dialog.disable_button());
    EXPECT_EQ(dialog.isVisible(), c.open_after) << c.answer;
    EXPECT_EQ(prompts, c.reboot_prompt ? 1 : 0) << c.answer;
    EXPECT_EQ(t.boxes.Captions(), std::string(c.caption).empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.caption})
        << c.answer;
    // Whatever the answer, exactly one request is sent, and "secret1" arrives as its seven bytes.
    ASSERT_EQ(t.driver.sent.size(), 1u);
    EXPECT_EQ(t.driver.sent[0].data1, (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't', '1'}));
  }
}

TEST(DisableDialog, FieldIsMaskedBoundedAndCodePageOnly) {
  test::TestProgram t;
  DisableDialog dialog(t.program, [] {});
  EXPECT_EQ(dialog.password_field()->echoMode(), QLineEdit::Password);
  // The disable button is the default, so Enter in the password field presses it.
  EXPECT_TRUE(dialog.disable_button()->isDefault());
  QTest::keyClicks(dialog.password_field(), QString(300, QChar('a')));
  // Typing 300 characters leaves kMaxPasswordChars, 256, in the field.
  EXPECT_EQ(dialog.password_field()->text().size(), kMaxPasswordChars);
  dialog.password_field()->clear();
  // Typed one character at a time: the field refuses what would make it invalid.
  for (QChar c : QString::fromUtf8("caf\xC3\xA9\xE2\x82\xAC\xE6\x97\xA5!")) {
    dialog.password_field()->insert(QString(c));
  }
  // é and € are code page 1252 characters (0xE9, 0x80); the ideograph is refused.
  EXPECT_EQ(FieldBytes(dialog.password_field()), std::string("caf\xE9\x80!"));
  // An empty password is sent as it is.
  dialog.password_field()->clear();
  // Nothing checks the field before sending; the driver judges the empty password.
  t.driver.Script(kor::KOR_CMD_DISABLE_NEXT_BOOT, {KOR_BAD_PASSWORD});
  dialog.show();
  Click(dialog.disable_button());
  ASSERT_EQ(t.driver.sent.size(), 1u);
  EXPECT_TRUE(t.driver.sent[0].data1.empty());
}

// The local checks compare the new password with the verify field and with the old one. A failure
// shows a box, keeps the dialog open and sends nothing.
TEST(ChangePasswordDialog, ChecksBeforeSendingSendNothing) {
  struct Case {
    const char* old_password;
    const char* fresh;
    const char* verify;
    const char* caption;
  };
  // The old password is not checked locally, since "wrong-old" only fails the match. The
  // comparison is case-sensitive: "Secret1" against "secret1" is a mismatch.
  const std::vector<Case> cases = {
      {"wrong-old", "newpass1", "newpass2", "Password Mis-Match"},
      {"secret1", "secret1", "secret1", "Same Password"},
      {"secret1", "Secret1", "secret1", "Password Mis-Match"},
  };
  for (const Case& c : cases) {
    test::TestProgram t;
    ChangePasswordDialog dialog(t.program);
    dialog.show();
    QTest::keyClicks(dialog.old_field(), c.old_password);
    QTest::keyClicks(dialog.new_field(), c.fresh);
    QTest::keyClicks(dialog.verify_field(), c.verify);
    Click(dialog.ok_button());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(t.boxes.Captions(), std::vector<std::string>{c.caption});
    EXPECT_TRUE(t.driver.sent.empty());
  }
}

// "fresh" is five characters, under kMinimumPasswordLength, yet it passes the local checks and is
// sent; the driver keeps the length rule.
TEST(ChangePasswordDialog, AnswersToBoxes) {
  const std::vector<AnswerCase> cases = {
      {KOR_PASSWORD_CHANGED, BoxAnswer::kOk, "Password Changed", false, false},
      {KOR_DEVICE_NOT_OPEN, BoxAnswer::kOk, "No Access", false, false},
      {KOR_PASSWORD_TOO_SHORT, BoxAnswer::kYes, "Password Length", true, false},
      {KOR_PASSWORD_TOO_SHORT, BoxAnswer::kNo, "Password Length", false, false},
      {KOR_NO_TRIES_LEFT, BoxAnswer::kOk, "Exceeded Password Limit", false, false},
      {KOR_WIN9X_REFUSED, BoxAnswer::kOk, "No Win-9X", false, false},
      {KOR_NEW_PASSWORD_INVALID, BoxAnswer::kYes, "Password Invalid", true, false},
      {KOR_PASSWORD_UNUSABLE, BoxAnswer::kNo, "Password Invalid", false, false},
      {KOR_BAD_PASSWORD, BoxAnswer::kYes, "Wrong Password", true, false},
      {KOR_DEVICE_CALL_FAILED, BoxAnswer::kOk, "No Driver Present", false, false},
      {kor::KOR_SECTOR_IO_FAILED, BoxAnswer::kOk, "Unknown Error", false, false},
  };
  for (const AnswerCase& c : cases) {
    test::TestProgram t;
    t.driver.Script(kor::KOR_CMD_CHANGE_PASSWORD, {c.answer});
    t.boxes.answers = {c.reply};
    ChangePasswordDialog dialog(t.program);
    dialog.show();
    QTest::keyClicks(dialog.old_field(), "secret1");
    QTest::keyClicks(dialog.new_field(), "fresh");
    QTest::keyClicks(dialog.verify_field(), "fresh");
    Click(dialog.ok_button());
    EXPECT_EQ(dialog.isVisible(), c.open_after) << c.answer;
    EXPECT_EQ(t.boxes.Captions(), std::vector<std::string>{c.caption}) << c.answer;
    ASSERT_EQ(t.driver.sent.size(), 1u);
    EXPECT_EQ(t.driver.sent[0].data1, (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't', '1'}));
    // The old password goes in data1 and the new one in data2; the verify field is not sent.
    EXPECT_EQ(t.driver.sent[0].data2, (std::vector<uint8_t>{'f', 'r', 'e', 's', 'h'}));
    if (c.answer == KOR_PASSWORD_TOO_SHORT) {
      // The length box is a question made of PASSLENGTH, the minimum 6 and PASSLENGTH2.
      EXPECT_EQ(t.boxes.boxes[0].text,
                "Sorry, Password must be at least 6 characters long!  Do you wish to try again?");
      EXPECT_EQ(t.boxes.boxes[0].kind, BoxKind::kQuestion);
    }
  }
}

// Once a table is loaded, every dialog text comes from it. The one key present gives the title,
// and each missing key reads "ERROR" instead of its built-in text, in the button and in both parts
// of the box.
TEST(ProtectionDialogs, TextsComeFromALoadedTableWithoutFallback) {
  test::TestProgram t;
  t.program.table = kor::TextTable::FromBytes("DISABLEPROTHDR: \"Schutz aus\"\n");
  t.driver.Script(kor::KOR_CMD_DISABLE_NEXT_BOOT, {KOR_NO_TRIES_LEFT});
  DisableDialog dialog(t.program, [] {});
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Schutz aus");
  EXPECT_EQ(dialog.disable_button()->text().toStdString(), "ERROR");
  dialog.show();
  Click(dialog.disable_button());
  ASSERT_EQ(t.boxes.boxes.size(), 1u);
  EXPECT_EQ(t.boxes.boxes[0].caption, "ERROR");
  EXPECT_EQ(t.boxes.boxes[0].text, "ERROR");
}

// The three prompts run one after another on one program, so t.reboots counts across them; the
// inner scopes destroy each prompt before the next is built.
TEST(RebootPrompt, NowAsksTheMachineLaterDoesNotAndAFailureIsShown) {
  test::TestProgram t;
  {
    RebootPrompt prompt(t.program);
    EXPECT_TRUE(prompt.now_button()->isDefault());
    prompt.show();
    // Later closes the prompt without calling program.reboot.
    Click(prompt.later_button());
    EXPECT_EQ(t.reboots, 0);
    EXPECT_FALSE(prompt.isVisible());
  }
  {
    RebootPrompt prompt(t.program);
    prompt.show();
    Click(prompt.now_button());
    EXPECT_EQ(t.reboots, 1);
    // A restart that was taken shows no box.
    EXPECT_TRUE(t.boxes.boxes.empty());
  }
  // With this result the restart counts as not taken, and the prompt shows the fixed box rather
  // than a table text.
  t.reboot_result = 1314;
  RebootPrompt prompt(t.program);
  prompt.show();
  Click(prompt.now_button());
  EXPECT_EQ(t.boxes.Captions(), std::vector<std::string>{kRebootFailedCaption});
}

// What a person gets from the keyboard: Tab to a button and Enter (or Space) presses that button;
// Enter in a field presses the default button.
struct KeyCase {
  const char* dialog;
  const char* target;  // the button Tab goes to; "" for the first field
  Qt::Key key;
  size_t sent;         // requests sent to the driver
  int reboots;
  bool open_after;
};

// Each dialog's scripted answers are failures, so no reboot is asked. Enable shows No Access and
// closes; disable and change get a wrong password, and the yes to try again keeps them open. A
// sent count of 1 therefore shows that the key reached the action button.
TEST(ProtectionDialogs, EnterAndSpacePressTheFocusedButton) {
  const std::vector<KeyCase> cases = {
      {"enable", "cancel", Qt::Key_Return, 0, 0, false},
      {"enable", "cancel", Qt::Key_Enter, 0, 0, false},
      {"enable", "cancel", Qt::Key_Space, 0, 0, false},
      {"enable", "enable", Qt::Key_Return, 1, 0, false},
      {"disable", "", Qt::Key_Return, 1, 0, true},
      {"disable", "cancel", Qt::Key_Return, 0, 0, false},
      {"disable", "cancel", Qt::Key_Space, 0, 0, false},
      {"disable", "disable", Qt::Key_Space, 1, 0, true},
      {"change", "", Qt::Key_Return, 1, 0, true},
      {"change", "cancel", Qt::Key_Return, 0, 0, false},
      {"reboot", "later", Qt::Key_Return, 0, 0, false},
      {"reboot", "later", Qt::Key_Space, 0, 0, false},
      {"reboot", "now", Qt::Key_Return, 0, 1, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.dialog) + " " + c.target + " key " + std::to_string(c.key));
    test::TestProgram t;
    t.driver.Script(kor::KOR_CMD_ENABLE_NEXT_BOOT, {KOR_DEVICE_NOT_OPEN});
    t.driver.Script(kor::KOR_CMD_DISABLE_NEXT_BOOT, {KOR_BAD_PASSWORD});
    t.driver.Script(kor::KOR_CMD_CHANGE_PASSWORD, {KOR_BAD_PASSWORD});
    t.boxes.answers = {BoxAnswer::kYes};
    // The dialog is owned here, so each case destroys it whichever type was built.
    std::unique_ptr<QDialog> dialog;
    QWidget* target = nullptr;
    const std::string name = c.dialog;
    const std::string to = c.target;
    if (name == "enable") {
      auto* d = new EnableDialog(t.program, [] {});
      target = to == "enable" ? d->enable_button() : d->cancel_button();
      dialog.reset(d);
    } else if (name == "disable") {
      auto* d = new DisableDialog(t.program, [] {});
      QTest::keyClicks(d->password_field(), "secret1");
      target = to.empty() ? static_cast<QWidget*>(d->password_field())
                          : to == "disable" ? d->disable_button() : d->cancel_button();
      dialog.reset(d);
    } else if (name == "change") {
      auto* d = new ChangePasswordDialog(t.program);
      QTest::keyClicks(d->old_field(), "secret1");
      // "fresh12" is seven characters and differs from "secret1", so the local checks pass and
      // Enter leads to a request.
      QTest::keyClicks(d->new_field(), "fresh12");
      QTest::keyClicks(d->verify_field(), "fresh12");
      // With the focus in the old-password field, Enter must press the default button, and the
      // sent count of 1 shows that this is OK.
      target = to.empty() ? static_cast<QWidget*>(d->old_field()) : d->cancel_button();
      dialog.reset(d);
    } else {
      auto* d = new RebootPrompt(t.program);
      target = to == "now" ? d->now_button() : d->later_button();
      dialog.reset(d);
    }
    // The dialog must be shown and active before Tab and key presses reach it.
    ui::test::ShowActive(dialog.get());
    // Stops the case if Tab cannot bring the focus to the target.
    ASSERT_TRUE(ui::test::TabTo(dialog.get(), target));
    ui::test::Press(dialog.get(), c.key);
    EXPECT_EQ(t.driver.sent.size(), c.sent);
    EXPECT_EQ(t.reboots, c.reboots);
    EXPECT_EQ(dialog->isVisible(), c.open_after);
  }
}

// A question box from MakeQtBox defaults to Yes, yet Return or Space on the focused No presses No.
TEST(MessageBoxes, EnterPressesTheFocusedButtonAndStackedBoxesDoNotCoverEachOther) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    std::unique_ptr<QMessageBox> box(MakeQtBox({"Wrong Password", "Again?", BoxKind::kQuestion}));
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Yes));
    ui::test::ShowActive(box.get());
    ASSERT_TRUE(ui::test::TabTo(box.get(), box->button(QMessageBox::No)));
    ui::test::Press(box.get(), key);
    EXPECT_EQ(box->clickedButton(), box->button(QMessageBox::No)) << key;
  }
  // Two warnings with the same caption, as the storage monitor can show, must not open at the same
  // place.
  std::unique_ptr<QMessageBox> first(MakeQtBox({"Less Than 50 Mb", "one", BoxKind::kWarning}));
  first->show();
  std::unique_ptr<QMessageBox> second(MakeQtBox({"Less Than 50 Mb", "two", BoxKind::kWarning}));
  second->show();
  EXPECT_NE(first->pos(), second->pos());
  for (QMessageBox* box : {first.get(), second.get()}) {
    EXPECT_FALSE(box->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(box->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  }
}

}  // namespace
}  // namespace korstat
