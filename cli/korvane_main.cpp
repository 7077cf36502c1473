// The `korvane` command line: one CLI11 application; each family of commands adds its
// subcommands (cli/command.h).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"

namespace {

// The words naming the deepest command the parse reached ("disk control").
std::string CommandPath(const CLI::App& app) {
  std::string path;
  const CLI::App* at = &app;
  for (;;) {
    auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    at = chosen.front();
    path += (path.empty() ? "" : " ") + at->get_name();
  }
  return path;
}

// The help of `command` with every command below it, however deep.
void PrintAllHelp(const CLI::App& command, const std::string& path) {
  const std::string name = path.empty() ? std::string("korvane") : path;
  if (path.empty()) {
    std::fputs(command.help("", CLI::AppFormatMode::All).c_str(), stdout);
  }
  for (const CLI::App* sub : command.get_subcommands({})) {
    const std::string sub_path = name + " " + sub->get_name();
    if (!path.empty()) {
      std::printf("\n%s\n%s", std::string(sub_path.size(), '=').c_str(), sub_path.c_str());
      std::fputs(("\n" + sub->help(name, CLI::AppFormatMode::Normal)).c_str(), stdout);
    }
    if (!sub->get_subcommands({}).empty()) PrintAllHelp(*sub, sub_path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cli;
  CLI::App app(
      "Runs the Korvane protection driver on this host: machines, their disks and\n"
      "the protection of their volumes.",
      "korvane");
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "print the help of every command");
  AddDemoCommands(app);
  AddTrialCommands(app);
  AddProtectCommands(app);
  AddDiskCommands(app);
  AddControlCommands(app);
  AddInstallCommands(app);
  CLI::App* machine = app.add_subcommand("machine", "a machine: its boots, its disks and drives, its registry");
  machine->require_subcommand(1);
  AddMachineStatusCommands(*machine);
  AddMachineBootCommands(*machine);
  AddMachineRegCommands(*machine);
  AddMachineImageCommands(*machine);
  AddMachineServiceCommands(*machine);
  AddMachineNetControlCommands(*machine);
  AddManagerCommands(app);
  AddMachineLogonCommands(*machine);
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::fputs(app.help().c_str(), stderr);
    return kExitBadInput;
  }
  // "korvane help CMD..." is "korvane CMD... --help".
  if (words[0] == "help" && words.size() >= 2) {
    words.erase(words.begin());
    words.push_back("--help");
  }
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
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);  // the help of the command asked about, on standard output
  } catch (const CLI::CallForAllHelp&) {
    // CLI11 expands one level of commands; the groups (disk, machine, manager ...) get theirs here.
    PrintAllHelp(app, "");
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const std::string path = CommandPath(app);
    if (path.empty()) {
      std::fprintf(stderr, "korvane: %s (see 'korvane --help')\n", e.what());
      return kExitBadInput;
    }
    return BadInput(path, e.what());
  }
  return ExitCode();
}
