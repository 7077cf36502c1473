// korvane status|enable|disable|passwd|set-password|storage: the control commands of the driver,
// sent through the driver link to the running boot of a machine, as the programs send them.
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "kordrv/records.h"
#include "platform/win32/driver_link.h"
#include "cli/command.h"
#include "cli/control_steps.h"
#include "host/boot_process.h"
#include "machine/machine.h"

namespace cli {
namespace {

// Footer shown under each control subcommand's help. Run returns kExitOk when every step's answer
// passes Succeeded. It returns kExitFailure when a step fails or the link does not open, and
// BadInput's code for a bad drive letter or bad arguments.
constexpr const char kAbout[] =
    "Sends the command through the driver link to the running boot of the machine: the volume\n"
    "device of the drive (\\\\.\\C: by default), as the service and the status program do. Prints\n"
    "each result's name and value ('disable: KOR_OK (0x0020)'); --json prints\n"
    "[{\"command\": \"disable\", \"result\": 32}, ...]. After a successful enable or disable the\n"
    "next-boot status follows; status prints the current and the next-boot status.\n"
    "\n"
    "exit status: 0 the driver answered with success; 1 it did not (a wrong password, a refused\n"
    "command), or no running boot serves the drive; 2 bad input.\n";

// One control subcommand. Its name is both the word typed after korvane and the first word handed
// to ParseControlSteps. Each entry of args becomes a required positional, in this order.
struct LinkCommand {
  const char* name;
  const char* summary;
  std::vector<const char*> args;  // the names of its arguments
};

// Each subcommand's callback captures its entry here by reference, so the table must outlive the
// CLI parse. As a namespace-scope array, it does.
const LinkCommand kCommands[] = {
    {"status", "show the protection status now and at the next start", {}},
    {"enable", "protect the drive's disk from the next start", {}},
    {"disable", "stop protecting the drive's disk from the next start", {"PASSWORD"}},
    {"passwd", "change the password", {"OLD", "NEW"}},
    {"set-password", "set the password without the old one (this driver refuses it)", {"NEW"}},
    {"storage", "show the storage used and free", {}},
};

// The option values of one subcommand, shared with its callback through a shared_ptr. args holds
// the positional values in the order of LinkCommand::args.
struct LinkOptions {
  std::string machine;
  std::string drive = "C:";
  bool json = false;
  std::vector<std::string> args;
};

// Whether the answer is the command's success.
bool Succeeded(uint16_t command, int16_t result) {
  // Status queries answer with a status value instead of KOR_OK, and a password change answers
  // with KOR_PASSWORD_CHANGED. For example, status answering KOR_NOT_PROTECTED is a success, and
  // so is KOR_UNKNOWN, while a passwd answer of KOR_OK is not.
  switch (command) {
    case kor::KOR_CMD_GET_STATUS:
    case kor::KOR_CMD_GET_NEXT_BOOT_STATUS:
      return result == kor::KOR_PROTECTED || result == kor::KOR_NOT_PROTECTED ||
             result == kor::KOR_UNKNOWN;
    case kor::KOR_CMD_CHANGE_PASSWORD: return result == kor::KOR_PASSWORD_CHANGED;
    default: return result == kor::KOR_OK;
  }
}

// "C:", "c:" or "C" to the letter; 0 for anything else.
char DriveLetter(const std::string& text) {
  // For example, "d:" gives 'D' and "C" gives 'C'. "", "CD", "C:\" and "1:" all give 0.
  if (text.empty() || text.size() > 2 || (text.size() == 2 && text[1] != ':')) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  return std::isalpha(c) ? static_cast<char>(std::toupper(c)) : 0;
}

int Run(const LinkCommand& command, const LinkOptions& opts) {
  const char letter = DriveLetter(opts.drive);
  if (letter == 0) return BadInput(command.name, "--drive must be a drive letter such as C:");
  // The command line is rebuilt as the step parser expects it, so "passwd OLD NEW" becomes
  // {"passwd", "OLD", "NEW"}.
  std::vector<std::string> words = {command.name};
  words.insert(words.end(), opts.args.begin(), opts.args.end());
  std::vector<ControlStep> steps;
  std::string error;
  if (!ParseControlSteps(words, &steps, &error)) return BadInput(command.name, error);
  // A status command always gets a second step asking for the next-boot status, so both are
  // printed.
  if (steps[0].command == kor::KOR_CMD_GET_STATUS) {
    steps.push_back({"next-boot", kor::KOR_CMD_GET_NEXT_BOOT_STATUS, {}});
  }

  // A link that cannot be opened is a failure of the command, not bad input: the error is printed
  // and kExitFailure is returned.
  win32::DriverLink link(opts.machine, letter);
  if (!link.is_open()) {
    std::fprintf(stderr, "korvane %s: %s\n", command.name, link.open_error().c_str());
    return kExitFailure;
  }
  // Whether the drive is a protected area, from the running boot: said beside the status and
  // storage answers, which are its disk's.
  std::optional<bool> protected_area;
  // This lookup is best effort. Its errors go to ignored, and a missing machine, boot record or
  // drive leaves protected_area empty without stopping the command.
  std::string ignored;
  const std::string dir = machine::ResolveMachineDirectory(opts.machine);
  const auto machine = machine::LoadMachine(dir, &ignored);
  const auto ready = host::ReadBootReady(dir, &ignored);
  if (machine && ready && machine->Drive(letter) != nullptr) {
    const machine::MachineDrive& d = *machine->Drive(letter);
    // The drive's disk and partition are matched against the exports of the running boot. If
    // several exports match, the last one wins.
    for (const host::ServedExport& e : ready->exports) {
      if (e.disk == d.disk && e.partition == d.partition) protected_area = e.protected_area;
    }
  }
  const bool ok = RunControlSteps(
      std::move(steps), opts.json,
      [&](const ControlStep& s, ControlAnswer* answer, std::vector<ControlStep>* more) {
        // Only the status and storage answers carry the drive letter and the protected-area note.
        if (s.command == kor::KOR_CMD_GET_STATUS || s.command == kor::KOR_CMD_GET_STORAGE_INFO) {
          answer->drive = letter;
          answer->protected_area = protected_area;
        }
        // d2 is a second data buffer that ControlStepData fills for the request. Unlike data1, it
        // is not kept in the answer.
        std::vector<uint8_t> d2;
        ControlStepData(s, &answer->data1, &d2);
        const int16_t result = link.Request(s.command, 0, &answer->data1, &d2);
        answer->result = result;
        // An enable or disable that took is followed by what the next start will do.
        if ((s.command == kor::KOR_CMD_ENABLE_NEXT_BOOT ||
             s.command == kor::KOR_CMD_DISABLE_NEXT_BOOT) && result == kor::KOR_OK) {
          more->push_back({"next-boot", kor::KOR_CMD_GET_NEXT_BOOT_STATUS, {}});
        }
        // This per-step verdict is what RunControlSteps combines into ok, and ok decides the exit
        // status.
        return Succeeded(s.command, result);
      });
  return ok ? kExitOk : kExitFailure;
}

}  // namespace

void AddControlCommands(CLI::App& app) {
  for (const LinkCommand& command : kCommands) {
    // Each subcommand gets its own options object. It stays alive after this loop through the
    // callback's copy of the shared_ptr.
    auto opts = std::make_shared<LinkOptions>();
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    sub->footer(kAbout);
    // Reserving first means emplace_back never reallocates. A reallocation would move the strings
    // and leave the earlier add_option bindings pointing at freed storage.
    opts->args.reserve(command.args.size());  // the options point into it
    for (const char* arg : command.args) {
      // Each argument is its own positional, so a missing one is named.
      auto* value = &opts->args.emplace_back();
      const std::string what = std::string(arg) == "OLD"   ? "the old password"
                               : std::string(arg) == "NEW" ? "the new password"
                                                           : "the password";
      // Marking the option required makes CLI11 reject a missing argument by its name before Run
      // is ever called.
      sub->add_option(arg, *value, what)->required();
    }
    AddMachineOption(sub, &opts->machine);
    sub->add_option("--drive", opts->drive, "the drive whose volume device is opened (default C:)")
        ->type_name("C:");
    AddJsonFlag(sub, &opts->json);
    // command refers into the static kCommands, so capturing it by reference stays valid when the
    // callback runs.
    sub->callback([&command, opts] { SetExitCode(Run(command, *opts)); });
  }
}

}  // namespace cli
