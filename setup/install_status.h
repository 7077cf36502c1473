// What is installed and whether the machine is protected now: the installed driver file (first
// or second edition) and the driver's answer to the status command.
//
//   0  protected now (whatever files are present)
//   3  not protected, or no driver answers, and no driver file installed
//   4  ... with a first-edition driver file installed
//   5  ... with a second-edition driver file installed
//   2  any other answer of the driver
#pragma once
#include <string>

#include "setup/setup_machine.h"

namespace setup {

enum class InstalledEdition { kNone, kFirst, kSecond };

// The first driver file found, in the order RvNtDrv.sys, Kor2kDrv.sys, Rv2kDrv.sys, KorNtDrv.sys
// under the system's drivers folder (the 95 family: Rodedu.vxd, then kordrvr.vxd).
InstalledEdition FindInstalledDriverFile(const SetupMachine& machine, std::string* file = nullptr);

int InstallAndProtectStatus(const SetupMachine& machine);

}  // namespace setup
