// The Novell client's logon adjustment. Only a machine whose WinLogon key holds a value named
// exactly GinaDLL with exactly the text "NWGINA.DLL" is a Novell client; on any other nothing
// changes and the result is 0.
//
// The logon key combination counts as required when the first DisableCAD found (WinLogon, then
// Policies\System) is 0. Installing on a machine where it is not required makes the marker file
// NWCAD.kor in the Windows directory and sets DisableCAD = 0 in both places; removing where it is
// required and the marker is there deletes the marker and sets DisableCAD = 1 in both places.
// Without the marker, removal changes nothing. The result is 1 for a Novell client.
#pragma once

#include "setup/setup_machine.h"

namespace setup {

constexpr const char* kWinLogonKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";
constexpr const char* kPoliciesSystemKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

int AdjustNovellLogon(const SetupMachine& machine, bool install);

}  // namespace setup
