// The `korvane` command line: finds the command named by the first word and runs it.
//
// A new command is a Command record in a cmd_*.cpp file of its family, declared in command.h and
// listed in kCommands below.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/command.h"

namespace korvane {
namespace {

const Command* const kCommands[] = {
    &kDemoCommand,
    &kProtectCommand,
    &kDiskCommand,
};

void PrintProgramUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: korvane COMMAND [OPTIONS]\n"
               "       korvane COMMAND --help\n"
               "\n"
               "Runs the Korvane protection driver on this host, over disk images.\n"
               "\n"
               "commands:\n");
  for (const Command* c : kCommands) std::fprintf(out, "  %-10s %s\n", c->name, c->summary);
}

}  // namespace

int BadInput(const Command& command, const std::string& message) {
  std::fprintf(stderr, "korvane %s: %s\n(see 'korvane %s --help')\n", command.name, message.c_str(),
               command.name);
  return kExitBadInput;
}

}  // namespace korvane

int main(int argc, char** argv) {
  using namespace korvane;
  if (argc < 2) {
    PrintProgramUsage(stderr);
    return kExitBadInput;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && argc > 2) {
      for (const Command* c : kCommands) {
        if (std::strcmp(c->name, argv[2]) == 0) {
          std::fputs(c->usage, stdout);
          return kExitOk;
        }
      }
      std::fprintf(stderr, "korvane: unknown command '%s'\n", argv[2]);
      return kExitBadInput;
    }
    PrintProgramUsage(stdout);
    return kExitOk;
  }
  for (const Command* c : kCommands) {
    if (name == c->name) return c->run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "korvane: unknown command '%s' (see 'korvane --help')\n", name.c_str());
  return kExitBadInput;
}
