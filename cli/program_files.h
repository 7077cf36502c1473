// The program files an installation puts on a machine where the setup library and the programs
// look for them: the driver file under the Windows directory's drivers folder (a file holding
// only a version record: the driver itself runs in the boot), KVTServ.exe in the Windows
// directory (the service program) and korstat.exe in the common Startup folder (the status
// program). They go into the drive folders as the machine's programs see them at its start, that
// is with no drive mounted.
#pragma once
#include <string>
#include <vector>

#include "machine/machine.h"

namespace cli {

struct ProgramFile {
  std::string what;          // "driver file", "service program", "status program"
  std::string windows_path;  // where it goes
  std::string source;        // a host file to copy; empty: a version record of its own
};

// The files for this machine and edition. `service_program` and `status_program` are host paths
// (empty when missing). *error when the Startup folder cannot be learnt.
std::vector<ProgramFile> ProgramFilesFor(const machine::Machine& machine, bool first_edition,
                                         const std::string& service_program,
                                         const std::string& status_program, std::string* error);

// Every driver file name of either edition (removal takes whichever are there).
std::vector<std::string> AllDriverFiles(const machine::Machine& machine);

// Copies or writes the file (folders made on the way). False and *error when it cannot.
bool PlaceProgramFile(const machine::Machine& machine, const ProgramFile& file, std::string* error);
// Deletes the file; true when it is gone (or was never there).
bool RemoveProgramFile(const machine::Machine& machine, const std::string& windows_path, std::string* error);

// What the installed programs and settings add beside the program files, for the removal: the
// service's settings file and log in the Windows directory, the text table and KorStat's log in
// the product folder.
std::vector<std::string> InstalledLeftovers(const machine::Machine& machine);

// Removes the folders holding `windows_path` that are empty, from the innermost up to (not
// including) the drive's root, so that a drive folder holds nothing an installation made.
void RemoveEmptyFolders(const machine::Machine& machine, const std::string& windows_path);

}  // namespace cli
