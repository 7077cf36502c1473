// A command of the `korvane` program: its name, a one-line summary for the command list, its
// usage text, and the routine that runs it.
//
// Every command follows the same contract: `korvane CMD --help` prints the usage on standard
// output and exits 0; bad input (unknown options, malformed values, a layout that cannot be
// protected, an image that cannot be opened) prints one clear message on standard error and exits
// kExitBadInput; a failure while running (an I/O error, a check that does not hold) exits
// kExitFailure; success exits kExitOk. Commands never throw.
#pragma once
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace korvane {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;

// What a command sets for the program to exit with.
struct Outcome {
  int exit_code = kExitOk;
};

// A command that reads its own words (the older form; each takes the words after its name).
struct Command {
  const char* name;
  const char* summary;
  const char* usage;  // the whole help text, ending with a line break
  // `args` are the words after the command's name.
  int (*run)(const std::vector<std::string>& args);
};

// The commands, one per family source file (cmd_*.cpp); korvane_main.cpp lists them.
extern const Command kDemoCommand;
extern const Command kProtectCommand;
extern const Command kDiskCommand;

// `korvane machine reg query|add|delete` (cmd_machine_reg.cpp), added to the `machine` group.
void AddMachineRegCommands(CLI::App& machine, Outcome* outcome);

// Prints "korvane CMD: message" and a pointer to the command's help on standard error and
// returns kExitBadInput.
int BadInput(const Command& command, const std::string& message);

}  // namespace korvane
