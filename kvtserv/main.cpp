// KvtServ: the network control service of a machine ($KORVANE_MACHINE).
//
//   kvtserv [-v | -i | -u | -start | -stop]
//
// Without an option it runs as the machine's automatic service "KvtServ" (started by the
// machine's service manager); the options print the version, install, remove, start or stop the
// service. Every step is written to KvtServ.log beside the program.
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "kvtserv/my_app.h"
#include "kvtserv/service_log.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/windows_paths.h"

namespace {

const char* kHelp =
    "usage: kvtserv [-v | -i | -u | -start | -stop]\n"
    "The network control service of the machine named by $KORVANE_MACHINE.\n"
    "  -v      print the version and whether the service is installed\n"
    "  -i      install the service (automatic start)\n"
    "  -u      remove the service\n"
    "  -start  start the service and wait until it runs\n"
    "  -stop   stop the service and wait until it stopped\n"
    "Without an option it runs as the service (started by the machine's service manager).\n";

// The program's Windows path, and the host path of its log (same folder and base name, "log").
void ProgramPaths(std::string* program, std::string* folder, std::string* log_host_path) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  *log_host_path = std::filesystem::path(self).replace_extension("log").string();
  *program = self;
  *folder = std::filesystem::path(self).parent_path().string();
  const win32::MachineFacts* facts = win32::ThisMachine(nullptr);
  if (facts == nullptr) return;
  win32::WindowsPaths paths(facts->machine());
  const std::optional<std::string> windows = paths.ModuleFileName();
  if (!windows) return;
  *program = *windows;
  const size_t slash = windows->rfind('\\');
  *folder = windows->substr(0, slash);
  std::string base = windows->substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  // Installed, the program lives in the Windows directory beside its settings file. Run from
  // the host's own files (the host drive: a build folder), it keeps its settings and log where
  // the installed program would.
  if (!windows->empty() && std::toupper(static_cast<unsigned char>((*windows)[0])) ==
                               std::toupper(static_cast<unsigned char>(paths.HostDriveLetter()))) {
    *folder = facts->WindowsDirectory();
  }
  const std::string log_path = *folder + "\\" + base + ".log";
  win32::ResolvedPath resolved;
  if (paths.Resolve(log_path, &resolved) == 0 && resolved.parent_exists) {
    *log_host_path = resolved.host_path;
  }
}

// Qt's own messages go to the debugger output, not to the console of an option.
void QtMessageToDebugger(QtMsgType, const QMessageLogContext&, const QString& message) {
  win32::OutputDebugText(message.toStdString());
}

}  // namespace

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  if (command_line == "--help" || command_line == "-h") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // The warning window goes to the display the machine was started with; a service must not
  // die for a display that is gone, so the platform falls back to none.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", std::getenv("DISPLAY") != nullptr ? "xcb;offscreen" : "offscreen",
             1);
  }
  qInstallMessageHandler(QtMessageToDebugger);
  QApplication qt(argc, argv);

  std::string program, folder, log_path;
  ProgramPaths(&program, &folder, &log_path);
  auto log = std::make_unique<kvt::CLog>(log_path);
  log->Log("Main Entered");
  auto app = std::make_unique<kvt::APP_INFO_STRUCT>();
  log->Log("AppInfo created");
  app->log = log.get();
  app->program_path = program;
  app->program_folder = folder;
  app->machine_directory = machine::ResolveMachineDirectory("");
  kvt::GuiQueue gui;
  app->gui = &gui;
  {
    auto my_app = std::make_unique<kvt::CMyApp>(app.get());
    app->application = my_app.get();
    std::string console;
    if (my_app->Init(command_line, &console)) {
      my_app->Run();
      // The GUI thread serves the warning window until the window thread ends.
      QTimer watch;
      QObject::connect(&watch, &QTimer::timeout, [&] {
        if (app->window_thread_done) QCoreApplication::quit();
      });
      watch.start(100);
      if (!app->window_thread_done) QCoreApplication::exec();
    } else if (console.empty()) {
      log->Log("MyApp->Init returned FALSE!");
    }
    if (!my_app->End()) {
      // A thread still runs past its bound: nothing it uses is destroyed under it; the process
      // ends here (the log writes each line through).
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  app.reset();
  log.reset();
  return 0;
}
