// The machine tests' main. Besides the tests it plays two programs of the machine:
//   --stop-korstat DIR       calls the setup library's SetupDLL_StopKorstat for DIR's machine
//                            (it broadcasts "Kor Close Message" and waits for KorStat to end);
//   --enable-and-reboot DIR  the enable dialog over the machine's driver, then "Reboot now".
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "machine/machine.h"
#include "platform/win32/system_shutdown.h"
#include "setup/wardsetup.h"
#include "status/protection_dialogs.h"
#include "status/tests/fixture.h"
#include "status/tests/offscreen_tests.h"

namespace {

// The setup library's own stop, as an installer calls it: its answer is the exit status.
int StopKorstat(const std::string& machine) {
  setenv("KORVANE_MACHINE", machine.c_str(), 1);
  const int answer = SetupDLL_StopKorstat();
  std::fprintf(stderr, "SetupDLL_StopKorstat() = %d\n", answer);
  return answer;
}

int EnableAndReboot(const std::string& machine) {
  setenv("KORVANE_MACHINE", machine.c_str(), 1);
  int argc = 1;
  char name[] = "enable-and-reboot";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // Nothing of this program is left on disk: the machine ends it.
  struct {
    korstat::StatusProgram program;
  } t;
  const korstat::Trace trace;
  korstat::test::ScriptedBoxes boxes(ui::DesktopSession::WithoutDisplay(machine), trace);
  korstat::LinkedDriver driver(machine, true);
  t.program.machine = *machine::LoadMachine(machine, nullptr);
  t.program.driver = &driver;
  t.program.boxes = &boxes;
  t.program.reboot = [] {
    win32::EnableShutdownPrivilege();
    return win32::RequestSystemShutdown(win32::ShutdownKind::kReboot, true);
  };
  korstat::EnableDialog dialog(t.program, [&t] {
    korstat::RebootPrompt prompt(t.program);
    prompt.show();
    QTest::mouseClick(prompt.now_button(), Qt::LeftButton);
  });
  dialog.show();
  QTest::mouseClick(dialog.enable_button(), Qt::LeftButton);
  // The machine ends this program; a box means the restart was refused.
  std::fprintf(stderr, "boxes: %zu\n", boxes.boxes.size());
  sleep(30);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");  // the helper programs too
  if (argc == 3 && std::strcmp(argv[1], "--stop-korstat") == 0) return StopKorstat(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--enable-and-reboot") == 0) {
    return EnableAndReboot(argv[2]);
  }
  return RunTestsOffscreen(argc, argv, "korstat-machine-test-bus");
}
