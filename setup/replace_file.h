// Writing a whole file of the machine by its Windows path so that no reader ever sees half of
// it: the bytes go to a temporary file beside it, are flushed, and the temporary file is renamed
// over the old one. The folder must exist.
#pragma once
#include <string>

#include "setup/setup_machine.h"

namespace setup {

bool ReplaceFile(const SetupMachine& machine, const std::string& windows_path, const std::string& bytes);

}  // namespace setup
