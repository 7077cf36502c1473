// Which protection driver the machine's registry registers, read by a boot as it starts (as the
// system loads the filters its registry names).
//
// A 2000/XP machine registers the plug-and-play frame when the disk class's UpperFilters
// ("SYSTEM\CurrentControlSet\Control\Class\{4D36E967-E325-11CE-BFC1-08002BE10318}") names
// Rv2kDrv or Kor2kDrv (any case) and that service's key holds Type 1 and Start 0; an NT 4.0
// machine registers the legacy frame when the RvNtDrv or KorNtDrv service key holds Type 1,
// Start 0 and Group "Filter". Then every disk of the machine gets that frame. A machine whose
// registry registers none (a fresh sample, one the filter was removed from, a 95-family one, one
// without a registry yet) keeps the driver machine.toml gives each disk.
#pragma once
#include <optional>
#include <string>

#include "machine/machine.h"

namespace host {

// The registered frame, or nothing; *note says what was found, for the boot's log.
std::optional<machine::DriverBuild> RegisteredFilter(const machine::Machine& machine, std::string* note);

}  // namespace host
