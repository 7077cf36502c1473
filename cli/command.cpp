// The helpers every command of the `korvane` program shares (cli/command.h).
#include "cli/command.h"

#include <cstdio>

#include "machine/machine.h"

namespace cli {
namespace {

// Stays kExitOk unless a command's callback calls SetExitCode.
int g_exit_code = kExitOk;

}  // namespace

void SetExitCode(int code) { g_exit_code = code; }

int ExitCode() { return g_exit_code; }

int BadInput(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "korvane %s: %s\n(see 'korvane %s --help')\n", command.c_str(),
               message.c_str(), command.c_str());
  return kExitBadInput;
}

void PrintJson(const nlohmann::ordered_json& value) {
  // Indent -1 gives one compact line; error_handler_t::replace writes U+FFFD for bytes that are
  // not UTF-8 instead of throwing.
  std::printf("%s\n",
              value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

CLI::Option* AddJsonFlag(CLI::App* command, bool* json) {
  // disable_flag_override makes CLI11 refuse a value such as --json=false.
  return command->add_flag("--json", *json, "print JSON instead of text")->disable_flag_override();
}

bool NoMachine(const std::string& command, const std::string& directory) {
  const std::string why = machine::NoMachineReason(directory);
  // An empty reason means the directory holds a machine.
  if (why.empty()) return false;
  std::fprintf(stderr, "korvane %s: %s\n", command.c_str(), why.c_str());
  return true;
}

CLI::Option* AddMachineOption(CLI::App* command, std::string* directory) {
  return command->add_option("--machine", *directory,
                             "the machine's directory (default: $KORVANE_MACHINE, else "
                             "~/.local/share/korvane/machine)")
      ->type_name("DIR");
}

}  // namespace cli

