// Copying the text table file korstat.dat from the installer's folder (the folder of the running
// program) into the product folder "<Windows drive>:\Program Files\Korvane Technologies",
// which is made when missing; an older copy is replaced whole.
#pragma once
#include <string>

#include "setup/setup_machine.h"

namespace setup {

// The folder of the running program (a host path).
std::string RunningProgramFolder();

// Copies `source_folder`/korstat.dat; true when the file was copied.
bool CopyTextTableFile(const SetupMachine& machine, const std::string& source_folder);

}  // namespace setup
