// The machine tests' main. Besides the tests it plays two programs of the machine:
//   --post-close DIR         broadcasts "Kor Close Message" on DIR's message bus, as the setup
//                            library does to stop KorStat;
//   --enable-and-reboot DIR  the enable dialog over the machine's driver, then "Reboot now".
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/machine.h"
#include "platform/win32/bus_endpoint.h"
#include "platform/win32/system_shutdown.h"
#include "platform/win32/window.h"
#include "status/my_app.h"
#include "status/protection_dialogs.h"
#include "status/tests/fixture.h"
#include "status/tests/offscreen_tests.h"

namespace {

int PostClose(const std::string& machine) {
  win32::SelectBusMachine(machine);
  int argc = 1;
  char name[] = "post-close";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  const uint32_t message = win32::RegisterWindowMessageName(korstat::kCloseMessageName);
  if (message == 0) return 1;
  return win32::PostWindowMessage(win32::kAllTopLevelWindows, message, 0, 0) == win32::kOk ? 0
                                                                                          : 1;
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
  t.program.machine = *host::LoadMachine(machine, nullptr);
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
  if (argc == 3 && std::strcmp(argv[1], "--post-close") == 0) return PostClose(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--enable-and-reboot") == 0) {
    return EnableAndReboot(argv[2]);
  }
  return RunTestsOffscreen(argc, argv, "korstat-machine-test-bus");
}
