// korstat: the machine's status program in the notification area.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "machine/machine.h"
#include "platform/ui/desktop_session.h"
#include "platform/ui/hot_keys.h"
#include "platform/win32/bus_endpoint.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/system_shutdown.h"
#include "platform/win32/text_table_file.h"
#include "platform/win32/windows_file.h"
#include "platform/win32/windows_paths.h"
#include "setup/wardsetup.h"
#include "status/message_boxes.h"
#include "status/my_app.h"
#include "status/protection_driver.h"
#include "status/status_program.h"
#include "status/trace.h"

int main(int argc, char** argv) {
  CLI::App cli{
      "korstat: shows the machine's protection state in the notification area, lets a person "
      "enable or disable protection, change the password and see the installed versions, and "
      "warns when the storage runs low. Exit status: 0 after the close message or as a second "
      "instance, 1 after a start-up failure."};
  std::string machine_option;
  bool trace = false;
  cli.add_option("--machine", machine_option,
                 "the machine directory (default: $KORVANE_MACHINE, else the default machine)");
  cli.add_flag("--trace", trace,
               "print one line on the standard error for each visible change (icon, box, hot key)");
  // On bad options or --help, CLI11_PARSE returns from main with its own exit code before any
  // machine is loaded.
  CLI11_PARSE(cli, argc, argv);

  // An empty --machine falls back to the environment or the default machine, as the option's help
  // says.
  const std::string directory = machine::ResolveMachineDirectory(machine_option);
  std::string error;
  std::optional<machine::Machine> machine = machine::LoadMachine(directory, &error);
  if (!machine) {
    std::fprintf(stderr, "korstat: %s\n", error.c_str());
    return 1;
  }
  // The machine's programs and the setup library find their machine here.
  setenv("KORVANE_MACHINE", directory.c_str(), 1);
  win32::SelectBusMachine(directory);

  // Qt gets only the program name, so it never sees or consumes korstat's own options.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  // Closing a window must not end the program; the main frame hides itself on close and keeps the
  // tray icon alive.
  QApplication::setQuitOnLastWindowClosed(false);

  // Without --trace, a default Trace is passed and nothing is printed.
  korstat::Trace tracer = trace ? korstat::Trace::ToStandardError() : korstat::Trace();
  const ui::DesktopSession session = ui::DesktopSession::ForThisProcess(directory);
  const win32::MachineFacts facts(*machine);
  // The driver is told whether the machine counts as NT family, from the loaded machine's facts.
  korstat::LinkedDriver driver(directory, facts.IsNtFamily());
  korstat::QtMessageBoxes boxes(session, tracer);
  std::unique_ptr<ui::HotKeys> hot_keys = ui::OpenHotKeys(session);

  // StatusProgram holds pointers to the driver, boxes, tracer and hot keys declared above in main,
  // so they stay valid until app.Run returns.
  korstat::StatusProgram program;
  program.machine = *machine;
  program.driver = &driver;
  program.boxes = &boxes;
  program.trace = &tracer;
  program.hot_keys = hot_keys.get();
  // The text table is loaded read-only from korstat.dat in the product folder, resolved through
  // the machine's Windows paths.
  program.table = win32::LoadTextTableFile(
      win32::WindowsPaths(*machine),
      win32::ProductFolder(machine->windows_directory) + "korstat.dat", win32::kAccessRead);
  program.drive_list_dialog = SetupDLL_DriveListDialog;
  // The shutdown privilege is enabled before the reboot request, and the request's result is
  // returned to the caller.
  program.reboot = [] {
    win32::EnableShutdownPrivilege();
    return win32::RequestSystemShutdown(win32::ShutdownKind::kReboot, true);
  };

  korstat::CMyApp app(program);
  // The exit status is whatever the application's run returns.
  return app.Run();
}
