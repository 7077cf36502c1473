// Copying the text table file korstat.dat from the installer's folder (the folder of the running
// program) into the product folder "<Windows drive>:\Program Files\Korvane Technologies",
// which is made when missing; an older copy is replaced whole.
#pragma once
#include "setup/setup_machine.h"

namespace setup {

// True when the file was copied.
bool CopyTextTableFile(const SetupMachine& machine);

}  // namespace setup
