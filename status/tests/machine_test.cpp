// KorStat against a running sample machine: start-up, the password dialogs through the real
// driver, the storage warnings as writes fill the storage file, reboots, and KorStat as a process
// (second instance, stopped by the setup library, "Reboot now").
//
// One machine serves the whole program (made and booted once); the cases run in order.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/driver_link.h"
#include "status/my_app.h"
#include "status/protection_dialogs.h"
#include "status/status_icons.h"
#include "status/storage_monitor.h"
#include "status/tests/fixture.h"
#include "status/tests/process.h"

namespace korstat {
namespace {

namespace fs = std::filesystem;

// The real driver, with every command it was sent written down.
class RecordingDriver final : public ProtectionDriver {
 public:
  // Commands go to the machine's real driver through LinkedDriver; the recorder only adds the list
  // of commands.
  explicit RecordingDriver(const std::string& machine) : link_(machine, true) {}
  int16_t Send(uint16_t command, std::vector<uint8_t>* data1,
               std::vector<uint8_t>* data2) override {
    // Each command is recorded before it is forwarded, so failed commands appear too.
    commands.push_back(command);
    return link_.Send(command, data1, data2);
  }
  std::vector<uint16_t> commands;

 private:
  LinkedDriver link_;
};

// The cases share one booted machine and build on each other. E's disable shows after G's reboot,
// F leaves the password as secret2, and J enables and reboots.
class MachineTest : public ::testing::Test {
 protected:
  // Made once per process under the temp directory with password secret1, which D, E and F type.
  static void SetUpTestSuite() {
    machine_ = (fs::temp_directory_path() / ("korstat-machine-" + std::to_string(getpid())))
                   .string();
    std::string out;
    ASSERT_EQ(test::RunCommand({KORVANE_BIN, "machine", "init", machine_, "--sample",
                                "--password", "secret1"},
                               120, &out),
              0)
        << out;
    ASSERT_EQ(Korvane({"machine", "start"}), 0);
  }
  static void TearDownTestSuite() {
    Korvane({"machine", "stop"});
    std::error_code ignored;
    fs::remove_all(machine_, ignored);
  }
  // args needs at least the two verb words. For example, {"machine", "run", SELF_BIN, X} runs
  // KORVANE_BIN machine run --machine DIR SELF_BIN X.
  static int Korvane(std::vector<std::string> args, std::string* out = nullptr) {
    // "machine VERB --machine DIR ...": what follows may belong to a program run inside.
    std::vector<std::string> argv = {KORVANE_BIN, args[0], args[1], "--machine", machine_};
    argv.insert(argv.end(), args.begin() + 2, args.end());
    return test::RunCommand(argv, 120, out);
  }
  // The process of the boot running now.
  static std::string BootPid() {
    // Empty while the file is absent or has no first line.
    std::ifstream pid(machine_ + "/run/boot.pid");
    std::string line;
    std::getline(pid, line);
    return line;
  }
  static int16_t Status() {
    // Asks the machine directly, outside any recorder.
    win32::DriverLink link(machine_, 'C');
    return link.Request(kor::KOR_CMD_GET_STATUS);
  }

  // A program over the real driver and scripted boxes.
  struct RealProgram {
    // The temp machine that TestProgram made is swapped for the suite's machine, and its driver
    // for the recording one. Boxes, trace and hot keys stay scripted.
    RealProgram() : driver(machine_) {
      t.program.machine = *machine::LoadMachine(machine_, nullptr);
      t.program.driver = &driver;
    }
    test::TestProgram t;
    RecordingDriver driver;
  };

  static std::string machine_;
};
std::string MachineTest::machine_;

void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

TEST_F(MachineTest, A_ProtectedStartUpHidesTheIconAndPollsStorage) {
  RealProgram r;
  CMyApp app(r.t.program);
  int exit_code = -1;
  ASSERT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kRun);
  EXPECT_FALSE(r.t.program.second_edition);
  EXPECT_FALSE(r.t.program.unprotected_now);
  // The test passes with either no icon or an icon timer running.
  EXPECT_TRUE(app.frame()->tray().icon() == kNoIcon || app.frame()->icon_timer().isActive());
  EXPECT_EQ(app.frame()->storage_timer().interval(), kStoragePeriodMs);
  EXPECT_TRUE(app.frame()->storage_timer().isActive());
  // Start-up must query exactly edition, status and boot state, in that order.
  EXPECT_EQ(r.driver.commands, (std::vector<uint16_t>{kor::KOR_CMD_GET_EDITION,
                                                      kor::KOR_CMD_GET_STATUS,
                                                      kor::KOR_CMD_GET_BOOT_STATE}));
}

TEST_F(MachineTest, B_NoBootRunningGivesNoAccessError) {
  test::TestProgram t;  // its machine is never booted
  // The real link, pointed at the folder that was never booted.
  LinkedDriver driver(t.program.machine.directory, true);
  t.program.driver = &driver;
  CMyApp app(t.program);
  int exit_code = -1;
  // Start-up gives up with exit code 1 after the one access-error box.
  EXPECT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kExit);
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(t.boxes.Captions(), std::vector<std::string>{"No Access Error"});
}

TEST_F(MachineTest, C_WritesThroughNbdBringThe100ThenTheLowSpaceBox) {
  RealProgram r;
  // The callback is ignored; only the boxes and last_free_mb are checked.
  StorageMonitor monitor(r.t.program, [](int) {});
  monitor.Tick();
  // The first tick sets the baseline, and no box is expected yet.
  const int32_t total = monitor.last_free_mb();
  ASSERT_GT(total, 100);  // the sample's storage file on C:
  ASSERT_TRUE(r.t.boxes.boxes.empty());
  // Writes reach the first partition of disk0 through the machine's NBD socket.
  const std::string uri = "nbd+unix:///disk0p1?socket=" + machine_ + "/run/nbd.sock";
  // qemu-io fills size_mb MB, starting at offset_mb, with one pattern byte.
  auto write = [&uri](int32_t offset_mb, int32_t size_mb) {
    std::string out;
    const std::string command = "write -P 0x5a " + std::to_string(offset_mb) + "M " +
                                std::to_string(size_mb) + "M";
    EXPECT_EQ(test::RunCommand({"/usr/bin/qemu-io", "-f", "raw", "-c", command, uri}, 120, &out),
              0)
        << out;
  };
  // The write is sized from the baseline so that the 100 MB box is the one expected. With a total
  // of 400, it writes 310 MB starting at 32 MB.
  write(32, total - 90);
  monitor.Tick();
  ASSERT_EQ(r.t.boxes.Captions(), std::vector<std::string>{"Less Than 100 Mb"});
  // Continues right after the first write. The extra 45 MB must bring free space to 50 or less and
  // raise the second box, whose text carries that figure.
  write(32 + total - 90, 45);
  monitor.Tick();
  ASSERT_EQ(r.t.boxes.boxes.size(), 2u);
  EXPECT_LE(monitor.last_free_mb(), 50);
  EXPECT_EQ(r.t.boxes.boxes[1].caption, "Less Than 50 Mb");
  EXPECT_EQ(r.t.boxes.boxes[1].text,
            "WARNING: Temporary storage only has " + std::to_string(monitor.last_free_mb()) +
                " Mb remaining, save your work to another drive and reboot this computer soon!");
}

TEST_F(MachineTest, D_ThreeWrongPasswordsThenTheLimitAlsoAfterReopening) {
  RealProgram r;
  // One answer for each Wrong Password box.
  r.t.boxes.answers = {BoxAnswer::kYes, BoxAnswer::kYes, BoxAnswer::kYes};
  {
    DisableDialog dialog(r.t.program, [] {});
    dialog.show();
    // Four wrong tries give three Wrong Password boxes, then the limit box, after which the dialog
    // hides.
    for (int i = 0; i < 4; ++i) {
      dialog.password_field()->setText("wrong-" + QString::number(i));
      Click(dialog.disable_button());
    }
    EXPECT_FALSE(dialog.isVisible());
  }
  EXPECT_EQ(r.t.boxes.Captions(),
            (std::vector<std::string>{"Wrong Password", "Wrong Password", "Wrong Password",
                                      "Exceeded Password Limit"}));
  DisableDialog again(r.t.program, [] {});
  again.show();
  // Even the right password is refused now, so the limit outlives the dialog that reached it.
  again.password_field()->setText("secret1");
  Click(again.disable_button());
  EXPECT_EQ(r.t.boxes.Captions().back(), "Exceeded Password Limit");
  EXPECT_FALSE(again.isVisible());
}

TEST_F(MachineTest, E_NextBootRightPasswordRebootLaterThenTheMenuOffersEnable) {
  // The reboot gives a fresh boot whose status must be 0x1F before the disable.
  ASSERT_EQ(Korvane({"machine", "reboot"}), 0);
  ASSERT_EQ(Status(), 0x1F);
  // Kept to show that "Reboot later" did not reboot the machine.
  const std::string boot = BootPid();
  RealProgram r;
  // The dialog's own reboot prompt, answered "Reboot later" once it shows.
  int prompts = 0;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&prompts] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // Each visible RebootPrompt among the top-level widgets is answered and counted, while the
      // click below is still being handled.
      auto* prompt = dynamic_cast<RebootPrompt*>(widget);
      if (prompt == nullptr || !prompt->isVisible()) continue;
      ++prompts;
      Click(prompt->later_button());
    }
  });
  poll.start();
  // With no callback given, the test expects the dialog's own RebootPrompt to appear.
  DisableDialog dialog(r.t.program, {});
  dialog.show();
  dialog.password_field()->setText("secret1");
  Click(dialog.disable_button());
  poll.stop();
  EXPECT_EQ(prompts, 1);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(r.t.boxes.boxes.empty());
  EXPECT_EQ(r.t.reboots, 0);
  EXPECT_EQ(Status(), 0x1F);  // still the boot it was: protected now
  EXPECT_EQ(BootPid(), boot);
  // A tray built afresh must read from the driver that the next boot is unprotected, and must
  // default to Enable.
  CTrayIcon tray(r.t.program, [](int) {});
  tray.SetFlags(false, true);
  tray.LoadMenuTexts();
  const std::vector<int> items = tray.RebuildMenu();
  EXPECT_EQ(DefaultCommand(items), kCommandEnable);
  EXPECT_TRUE(tray.next_boot_unprotected());
}

TEST_F(MachineTest, F_ChangePasswordChecksAndTheLengthMessage) {
  RealProgram r;
  ChangePasswordDialog dialog(r.t.program);
  dialog.show();
  auto fill = [&dialog](const char* old_password, const char* fresh, const char* verify) {
    dialog.old_field()->setText(old_password);
    dialog.new_field()->setText(fresh);
    dialog.verify_field()->setText(verify);
    Click(dialog.ok_button());
  };
  // Mismatched new and verify fields, then an unchanged password. Both are refused with a box
  // before any command reaches the driver.
  fill("wrong!", "newpass1", "newpass2");
  fill("secret1", "secret1", "secret1");
  EXPECT_TRUE(r.driver.commands.empty());
  // Answers the length box so the dialog stays open for the last try.
  r.t.boxes.answers = {BoxAnswer::kYes};
  // Five characters, one short of the minimum that the message names.
  fill("secret1", "short", "short");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(r.t.boxes.Captions(), (std::vector<std::string>{"Password Mis-Match", "Same Password",
                                                            "Password Length"}));
  EXPECT_EQ(r.t.boxes.boxes.back().text,
            "Sorry, Password must be at least 6 characters long!  Do you wish to try again?");
  // A valid change; from here on the suite's password is secret2.
  fill("secret1", "secret2", "secret2");
  EXPECT_EQ(r.t.boxes.Captions().back(), "Password Changed");
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(MachineTest, G_UnprotectedStartUpShowsTheDisabledIcon) {
  // After E's disable, this reboot must come up with status 0x23.
  ASSERT_EQ(Korvane({"machine", "reboot"}), 0);
  ASSERT_EQ(Status(), 0x23);
  RealProgram r;
  CMyApp app(r.t.program);
  int exit_code = -1;
  ASSERT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kRun);
  EXPECT_EQ(app.frame()->tray().icon(), kIconNotProtected);
  EXPECT_EQ(app.frame()->tray().tooltip(), "Ravelin(R) Disabled");
  // Storage is not polled in this state.
  EXPECT_FALSE(app.frame()->storage_timer().isActive());
  EXPECT_NE(std::find(r.t.trace_lines.begin(), r.t.trace_lines.end(),
                      "icon 129 \"Ravelin(R) Disabled\""),
            r.t.trace_lines.end());
}

// KorStat as the person runs it: the trace shows what they would see.
TEST_F(MachineTest, H_SecondInstanceEndsAndTheFirstShowsItsIconThenTheCloseMessageEndsIt) {
  // The offscreen Qt platform lets the process run without a display.
  test::Process first({KORSTAT_BIN, "--machine", machine_, "--trace"},
                      {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(first.WaitForLine("icon 129 \"Ravelin(R) Disabled\""));
  test::Process second({KORSTAT_BIN, "--machine", machine_, "--trace"},
                       {"QT_QPA_PLATFORM=offscreen"});
  // The second instance must end by itself with exit code 0.
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(first.WaitForLine("icon 129 \"Ravelin(R) Disabled\""));
  // This test binary, run with --stop-korstat, acts as the setup library's stop. Both it and the
  // first KorStat must exit with 0.
  test::Process closer({SELF_BIN, "--stop-korstat", machine_});
  EXPECT_EQ(closer.Wait(), 0);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(MachineTest, I_TheSetupLibraryStopEndsKorStatWhileABoxIsOpenAndReturns) {
  test::TestProgram stopped;  // no boot: the start-up box stays open
  // Started on the unbooted folder, so the No Access Error box is still open when the stop
  // arrives.
  test::Process korstat({KORSTAT_BIN, "--machine", stopped.program.machine.directory, "--trace"},
                        {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(korstat.WaitForLine(
      "box \"No Access Error\" \"Unable to gain access to 'C:' drive!\""));
  test::Process closer({SELF_BIN, "--stop-korstat", stopped.program.machine.directory});
  EXPECT_EQ(closer.Wait(), 0);
  EXPECT_EQ(korstat.Wait(), 0);
}

TEST_F(MachineTest, J_EnableThenRebootNowBringsTheMachineUpProtected) {
  const std::string before = BootPid();
  // Collects the run's output for the failure message; the run's own exit status is not checked.
  std::string out;
  // Inside the machine, where programs hold the shutdown privilege; the machine ends it.
  Korvane({"machine", "run", SELF_BIN, "--enable-and-reboot", machine_}, &out);
  // The machine counts as up once there is a new, non-empty boot pid and status 0x1F, within 60 s.
  bool up = test::PumpUntil(
      [&] {
        const std::string now = BootPid();
        return !now.empty() && now != before && Status() == 0x1F;
      },
      60000);
  EXPECT_TRUE(up) << out;
}

// One password encoding everywhere: a password set through one program (machine init, the
// command line, KorStat's dialog) is taken by every other one, also when it holds characters
// beyond ASCII. On a machine of its own, so the suite's password stays as it is.
TEST_F(MachineTest, K_APasswordSetByOneProgramIsTakenByEveryOther) {
  // Its own directory beside the suite's, so these password changes leave secret2 in place.
  const std::string dir = machine_ + "-passwords";
  // Like Korvane, but with --machine placed at the end. A null out sends the output to a discarded
  // string.
  auto korvane = [&dir](std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), KORVANE_BIN);
    args.insert(args.end(), {"--machine", dir});
    std::string ignored;
    return test::RunCommand(args, 120, out != nullptr ? out : &ignored);
  };
  const std::string first = "p\xC3\xA4ssw\xC3\xB6rd1";  // UTF-8, as typed on this host
  std::string out;
  ASSERT_EQ(test::RunCommand({KORVANE_BIN, "machine", "init", dir, "--sample", "--storage-mb", "8",
                              "--password", first},
                             120, &out),
            0)
      << out;
  // init must not echo the password.
  EXPECT_EQ(out.find(first), std::string::npos) << "init printed the password";
  // Stopped and removed however the case ends (an ASSERT leaves early).
  struct Cleanup {
    // Set up only after init succeeded; it runs on any exit from here, stopping and removing the
    // machine.
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    korvane({"machine", "stop"});
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }};
  ASSERT_EQ(korvane({"machine", "start"}), 0);
  // RealProgram's twin for this directory.
  struct Program {
    explicit Program(const std::string& d) : driver(d) {
      t.program.machine = *machine::LoadMachine(d, nullptr);
      t.program.driver = &driver;
    }
    test::TestProgram t;
    RecordingDriver driver;
  };
  // Uses: each answers true when the driver took the password.
  auto cli_disable = [&](const std::string& pw) { return korvane({"disable", pw}, &out) == 0; };
  auto korstat_disable = [&](const std::string& pw) {
    Program p(dir);
    int prompts = 0;
    DisableDialog dialog(p.t.program, [&prompts] { ++prompts; });
    dialog.show();
    dialog.password_field()->setText(QString::fromStdString(pw));
    Click(dialog.disable_button());
    // Taken means the reboot callback ran exactly once and no box appeared.
    return prompts == 1 && p.t.boxes.boxes.empty();
  };
  // Setters: from the current password to a new one.
  auto cli_passwd = [&](const std::string& old_pw, const std::string& pw) {
    return korvane({"passwd", old_pw, pw}, &out) == 0;
  };
  auto korstat_change = [&](const std::string& old_pw, const std::string& pw) {
    Program p(dir);
    ChangePasswordDialog dialog(p.t.program);
    dialog.show();
    dialog.old_field()->setText(QString::fromStdString(old_pw));
    dialog.new_field()->setText(QString::fromStdString(pw));
    dialog.verify_field()->setText(QString::fromStdString(pw));
    Click(dialog.ok_button());
    // Changed means the only box shown was Password Changed.
    return p.t.boxes.Captions() == std::vector<std::string>{"Password Changed"};
  };
  struct Row {
    const char* setter;
    std::string password;
  };
  // Each row names who sets the password; the first row only checks what init stored.
  const std::vector<Row> rows = {
      {"machine init", first},
      {"korvane passwd", "gr\xC3\xBC\xC3\x9F" "e\xE2\x82\xAC" "12"},  // grüße€12
      {"KorStat change", "\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing"},        // Ærøskøbing
      {"korvane passwd", "plain-ascii"},
      {"KorStat change", "\xC3\xA9t\xC3\xA9-\xE2\x80\x9Cquoted\xE2\x80\x9D"},
  };
  std::string current = first;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setter) + " set " + row.password);
    // The machine init row matches neither branch, so nothing is set for it.
    if (std::string(row.setter) == "korvane passwd") {
      ASSERT_TRUE(cli_passwd(current, row.password)) << out;
    } else if (std::string(row.setter) == "KorStat change") {
      ASSERT_TRUE(korstat_change(current, row.password));
    }
    current = row.password;
    // Both disable paths must accept the new password.
    EXPECT_TRUE(korstat_disable(current)) << "KorStat's disable";
    EXPECT_TRUE(cli_disable(current)) << "korvane disable: " << out;
  }
  // A character outside the code page is refused by the command line before it is sent.
  EXPECT_EQ(korvane({"disable", "pass\xE2\x9C\x93word"}, &out), 2);
  // The refusal must exit with code 2 and name code page 1252 in its message.
  EXPECT_NE(out.find("which code page 1252 lacks"), std::string::npos) << out;
}

}  // namespace
}  // namespace korstat
