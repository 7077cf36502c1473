// The `korvane` command line: one CLI11 application; each family of commands adds its
// subcommands (tools/command.h) and sets the exit status through the Outcome it is given.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/command.h"

namespace korvane {

int BadInput(const Command& command, const std::string& message) {
  std::fprintf(stderr, "korvane %s: %s\n(see 'korvane %s --help')\n", command.name, message.c_str(),
               command.name);
  return kExitBadInput;
}

namespace {

// A command that still reads its own words: everything after its name reaches its routine as
// it stands, --help included.
void AddWordCommand(CLI::App& app, const Command& command, Outcome* outcome) {
  CLI::App* sub = app.add_subcommand(command.name, command.summary);
  sub->set_help_flag();
  sub->allow_extras();
  sub->prefix_command();
  sub->callback([sub, &command, outcome] { outcome->exit_code = command.run(sub->remaining()); });
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  using namespace korvane;
  Outcome outcome;
  CLI::App app(
      "Runs the Korvane protection driver on this host: machines, their disks and\n"
      "the protection of their volumes.",
      "korvane");
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "print the help of every command");
  AddWordCommand(app, kDemoCommand, &outcome);
  AddWordCommand(app, kProtectCommand, &outcome);
  AddWordCommand(app, kDiskCommand, &outcome);
  CLI::App* machine = app.add_subcommand("machine", "a machine: its registry");
  machine->require_subcommand(1);
  AddMachineRegCommands(*machine, &outcome);
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::fputs(app.help().c_str(), stderr);
    return kExitBadInput;
  }
  // "korvane help CMD" is "korvane CMD --help".
  if (words[0] == "help" && words.size() == 2) words = {words[1], "--help"};
  const auto subs =
      app.get_subcommands([&](const CLI::App* a) { return a->get_name() == words[0]; });
  if (words[0][0] != '-' && subs.empty()) {
    std::fprintf(stderr, "korvane: unknown command '%s' (see 'korvane --help')\n",
                 words[0].c_str());
    return kExitBadInput;
  }
  std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    // Help asked for anywhere prints that command's help (exit 0); any other parse error names
    // what was wrong and exits with the bad-input status.
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitBadInput;
  }
  return outcome.exit_code;
}
