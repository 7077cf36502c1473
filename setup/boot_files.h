// The boot files of a 95-family machine, edited so that its DOS-mode protection program loads
// and the boot menu keys are off (install), or back as they were (removal).
//
// Every file is read line by line (lines kept whole, however long), each line's upper-cased copy
// compared, and the kept lines written back under the file's own name from a working copy: the
// file is first moved aside (AUTOEXEC.BAT, CONFIG.SYS and MSDOS.SYS of C:\ into C:\KOR\ with the
// extension replaced by the first free number 000..199; IOS.INI within the Windows directory the
// same way; DOSSTART.BAT and SYSTEM.INI of the Windows directory to the extension KOR), and the
// copy is deleted at the end. A rewrite that fails puts the original back. Lines end in CR LF.
//
// The program is KOR.EXE for the second edition and RAVLSHD.EXE for the first.
#pragma once
#include <string>

#include "setup/setup_machine.h"

namespace setup {

// Install: the SMART driver, CONFIG.SYS, IOS.INI, MSDOS.SYS, AUTOEXEC.BAT, and when all four
// succeeded DOSSTART.BAT and SYSTEM.INI. False (with a box naming the file and "in" or "out")
// when one failed; the edits made stay.
bool EditBootFilesForInstall(const SetupMachine& machine, bool first_edition);

// Removal: CONFIG.SYS, IOS.INI, MSDOS.SYS, AUTOEXEC.BAT in removal mode, C:\KOR's saved files and
// the folder, DOSSTART.BAT, SYSTEM.INI, and the program files of the installation. True when
// every edit succeeded.
bool EditBootFilesForRemoval(const SetupMachine& machine, bool first_edition);

}  // namespace setup
