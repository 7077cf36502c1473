// korvane machine logon | logoff: the desktop session of a running machine (supervisor/logon_session.h).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/service_requests.h"
#include "platform/win32/manager_channel.h"
#include "cli/command.h"

extern char** environ;

namespace cli {
namespace {

struct LogonOptions {
  std::string machine;
  std::string display;
  bool offscreen = false;
  bool json = false;
};

// The display a logon without --display takes: this terminal's, unless told to stay offscreen.
std::string ChosenDisplay(const LogonOptions& o) {
  if (o.offscreen) return "";
  if (!o.display.empty()) return o.display;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

// Asks the manager whether a session is on, requests a non-forced logoff, then polls until the
// manager reports the session gone; each call waits up to 5000 ms for an answer.
int LogOff(const LogonOptions& o) {
  const std::string dir = machine::ResolveMachineDirectory(o.machine);
  if (NoMachine("machine logoff", dir)) return kExitFailure;
  auto channel = win32::ManagerChannel::Connect(dir);
  if (channel == nullptr) {
    std::fprintf(stderr, "korvane machine logoff: the machine %s is not running\n", dir.c_str());
    return kExitFailure;
  }
  nlohmann::json reply;
  if (channel->Call({{win32::services_op::kKey, win32::services_op::kSession}}, &reply, 5000) !=
      win32::ManagerChannel::Received::kMessage) {
    std::fprintf(stderr, "korvane machine logoff: the machine's service manager did not answer\n");
    return kExitFailure;
  }
  // A reply without "logged_on" counts as no session here, so nothing is requested and the command
  // still succeeds.
  if (!reply.value("logged_on", false)) {
    std::printf("no desktop session is logged on\n");
    return kExitOk;
  }
  // A reply without "error" reads as 1 and so counts as a refusal, and that same 1 is the number
  // the message prints.
  if (channel->Call({{win32::services_op::kKey, win32::services_op::kShutdown}, {"kind", "logoff"}, {"force", false}}, &reply, 5000) !=
          win32::ManagerChannel::Received::kMessage ||
      reply.value("error", 1u) != 0) {
    std::fprintf(stderr, "korvane machine logoff: refused (error %u)\n", reply.value("error", 1u));
    return kExitFailure;
  }
  // The manager ends the session's programs; wait until it says the session is gone.
  for (int i = 0; i < 200; ++i) {
    // Here a missing "logged_on" defaults to true, so only an explicit false ends the wait; a call
    // that gets no message just moves on to the next round.
    if (channel->Call({{win32::services_op::kKey, win32::services_op::kSession}}, &reply, 5000) ==
            win32::ManagerChannel::Received::kMessage &&
        !reply.value("logged_on", true)) {
      std::printf("logged off\n");
      return kExitOk;
    }
    struct timespec nap{0, 50 * 1000 * 1000};
    nanosleep(&nap, nullptr);
  }
  std::fprintf(stderr, "korvane machine logoff: the session did not end in 10 s\n");
  return kExitFailure;
}

}  // namespace

// Outside the unnamed namespace, so other commands can log a session on; verb only names the
// command in messages. An empty display is reported as offscreen.
int LogOnDesktopSession(const std::string& dir, const std::string& display, bool json,
                        const char* verb) {
  auto channel = win32::ManagerChannel::Connect(dir);
  if (channel == nullptr) {
    std::fprintf(stderr, "korvane machine %s: the machine %s is not running\n", verb, dir.c_str());
    return kExitFailure;
  }
  std::vector<std::string> env;
  // Every "NAME=value" entry of this process's environment goes to the manager with the logon
  // request.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  nlohmann::json reply;
  if (channel->Call({{win32::services_op::kKey, win32::services_op::kLogon}, {"display", display}, {"env", env}}, &reply, 15000) !=
      win32::ManagerChannel::Received::kMessage) {
    std::fprintf(stderr, "korvane machine %s: the machine's service manager did not answer\n",
                 verb);
    return kExitFailure;
  }
  // A reply without "error" reads as 1, so it is treated as refused.
  const unsigned error = reply.value("error", 1u);
  if (error != 0) {
    std::fprintf(stderr, "korvane machine %s: %s (error %u)\n", verb,
                 reply.value("message", "the logon was refused").c_str(), error);
    return kExitFailure;
  }
  if (json) {
    // Re-parsed from text so PrintJson gets the ordered type; the keys keep the order the plain
    // json reply stores them in.
    PrintJson(nlohmann::ordered_json::parse(reply.dump()));
    return kExitOk;
  }
  std::printf("logged on %s; common Startup folder %s\n",
              display.empty() ? "offscreen" : ("on display " + display).c_str(),
              reply.value("folder", "").c_str());
  // If "programs" is absent, operator[] on this non-const reply inserts a null, which is empty and
  // iterates nothing, so "(no programs in it)" is printed.
  const auto& programs = reply["programs"];
  if (programs.empty()) std::printf("  (no programs in it)\n");
  for (const auto& p : programs) {
    const std::string name = p.value("name", "");
    // "skipped" is checked before "error", and an entry with neither counts as not started because
    // the error defaults to 1.
    if (p.contains("skipped")) {
      std::printf("  %s: skipped, %s\n", name.c_str(), p.value("skipped", "").c_str());
    } else if (p.value("error", 1u) == 0) {
      std::printf("  %s: started (pid %ld)\n", name.c_str(), p.value("pid", 0L));
    } else {
      std::printf("  %s: did not start: %s\n", name.c_str(), p.value("message", "").c_str());
    }
  }
  return kExitOk;
}

void AddMachineLogonCommands(CLI::App& machine) {
  // The callback's copy of the shared_ptr keeps the options alive after this function returns,
  // while CLI11 fills them during parsing.
  auto o = std::make_shared<LogonOptions>();
  CLI::App* logon = machine.add_subcommand(
      "logon",
      "logs the running machine's desktop session on: starts the programs in its common Startup "
      "folder on an X display (--display, else $DISPLAY) or offscreen");
  AddMachineOption(logon, &o->machine);
  logon->add_option("--display", o->display, "the X display the programs show on (\":5\")");
  logon->add_flag("--offscreen", o->offscreen,
                  "no display: the programs run on Qt's offscreen platform");
  AddJsonFlag(logon, &o->json);
  logon->callback([o] {
    // Checked before the machine is resolved, so conflicting flags are reported as bad input
    // whatever the machine's state.
    if (!o->display.empty() && o->offscreen) {
      SetExitCode(BadInput("machine logon", "--display and --offscreen exclude each other"));
      return;
    }
    const std::string dir = machine::ResolveMachineDirectory(o->machine);
    if (NoMachine("machine logon", dir)) {
      SetExitCode(kExitFailure);
      return;
    }
    SetExitCode(LogOnDesktopSession(dir, ChosenDisplay(*o), o->json, "logon"));
  });

  // Logoff has its own options object, and only its machine field is bound to an option.
  auto off = std::make_shared<LogonOptions>();
  CLI::App* logoff = machine.add_subcommand(
      "logoff", "logs the desktop session off: its programs end, the services go on");
  AddMachineOption(logoff, &off->machine);
  logoff->callback([off] { SetExitCode(LogOff(*off)); });
}

}  // namespace cli
