// The protection dialogs: what each driver answer shows and whether the dialog stays, the checks
// before a password change, the fields, and the reboot prompt.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "common/command_record.h"
#include "common/result_codes.h"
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

struct AnswerCase {
  int16_t answer;
  BoxAnswer reply;       // to a question
  const char* caption;   // "" for no box
  bool open_after;       // the dialog still open
  bool reboot_prompt;
};

void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

TEST(EnableDialog, AnswersToBoxes) {
  const std::vector<AnswerCase> cases = {
      {KOR_OK, BoxAnswer::kOk, "", false, true},
      {KOR_DEVICE_NOT_OPEN, BoxAnswer::kOk, "No Access", false, false},
      {KOR_DEVICE_CALL_FAILED, BoxAnswer::kOk, "No Driver Present", false, false},
      {kor::KOR_SECTOR_IO_FAILED, BoxAnswer::kOk, "Driver Error", false, false},
  };
  for (const AnswerCase& c : cases) {
    test::TestProgram t;
    t.driver.Script(kor::KOR_CMD_ENABLE_NEXT_BOOT, {c.answer});
    int prompts = 0;
    EnableDialog dialog(t.program, [&prompts] { ++prompts; });
    dialog.show();
    Click(dialog.enable_button());
    EXPECT_EQ(dialog.isVisible(), c.open_after) << c.answer;
    EXPECT_EQ(prompts, c.reboot_prompt ? 1 : 0) << c.answer;
    EXPECT_EQ(t.boxes.Captions(), std::string(c.caption).empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.caption})
        << c.answer;
  }
}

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
    ASSERT_EQ(t.driver.sent.size(), 1u);
    EXPECT_EQ(t.driver.sent[0].data1, (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't', '1'}));
  }
}

TEST(DisableDialog, FieldIsMaskedBoundedAndCodePageOnly) {
  test::TestProgram t;
  DisableDialog dialog(t.program, [] {});
  EXPECT_EQ(dialog.password_field()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dialog.disable_button()->isDefault());
  QTest::keyClicks(dialog.password_field(), QString(300, QChar('a')));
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
  t.driver.Script(kor::KOR_CMD_DISABLE_NEXT_BOOT, {KOR_BAD_PASSWORD});
  dialog.show();
  Click(dialog.disable_button());
  ASSERT_EQ(t.driver.sent.size(), 1u);
  EXPECT_TRUE(t.driver.sent[0].data1.empty());
}

TEST(ChangePasswordDialog, ChecksBeforeSendingSendNothing) {
  struct Case {
    const char* old_password;
    const char* fresh;
    const char* verify;
    const char* caption;
  };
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
    EXPECT_EQ(t.driver.sent[0].data2, (std::vector<uint8_t>{'f', 'r', 'e', 's', 'h'}));
    if (c.answer == KOR_PASSWORD_TOO_SHORT) {
      EXPECT_EQ(t.boxes.boxes[0].text,
                "Sorry, Password must be at least 6 characters long!  Do you wish to try again?");
      EXPECT_EQ(t.boxes.boxes[0].kind, BoxKind::kQuestion);
    }
  }
}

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

TEST(RebootPrompt, NowAsksTheMachineLaterDoesNotAndAFailureIsShown) {
  test::TestProgram t;
  {
    RebootPrompt prompt(t.program);
    EXPECT_TRUE(prompt.now_button()->isDefault());
    prompt.show();
    Click(prompt.later_button());
    EXPECT_EQ(t.reboots, 0);
    EXPECT_FALSE(prompt.isVisible());
  }
  {
    RebootPrompt prompt(t.program);
    prompt.show();
    Click(prompt.now_button());
    EXPECT_EQ(t.reboots, 1);
    EXPECT_TRUE(t.boxes.boxes.empty());
  }
  t.reboot_result = 1314;
  RebootPrompt prompt(t.program);
  prompt.show();
  Click(prompt.now_button());
  EXPECT_EQ(t.boxes.Captions(), std::vector<std::string>{kRebootFailedCaption});
}

}  // namespace
}  // namespace korstat
