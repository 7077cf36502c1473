// Registering the protection driver, the second edition's floppy filters and the network control
// service with the machine, and removing them again (the NT family through the registry and the
// service manager; the 95 family through the RunServices value).
//
// `first_edition` chooses the names: Rv2kDrv / RvNtDrv for the first edition ("Ravelin"),
// Kor2kDrv / KorNtDrv and the floppy filters Kor2kfl, Kor2kfdc, KorFlNT for the second.
// Failures are reported in message boxes naming the failed step ("CreateKey",
// "RegSetValueEx(0)" ...) and make the step false. Removal goes on past failed steps and is true
// only when every step succeeded; a service or key that is already gone counts as removed.
// No filter entry is left without its service key: an install that fails after adding an entry
// takes it out again (the floppy filters' whole registration is undone, Fdc Start back to 3), and
// removal keeps the service key of an entry it could not take out.
#pragma once
#include <string>

#include "setup/setup_machine.h"

namespace setup {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kDiskClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kFloppyClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E980-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kFloppyControllerClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E969-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kNetworkServiceName = "kvtserv";
constexpr const char* kOldServiceName = "Ravelin";
constexpr int kServicePollMilliseconds = 1000;
constexpr int kServiceWaitSeconds = 60;

// The disk filter's service name for this machine and edition.
std::string DriverServiceName(const SetupMachine& machine, bool first_edition);

// The disk filter's list entry (Windows 2000/XP; the first edition also clears the second's
// entries and sets Fdc Start 3) and its service key; on NT 4.0 the key alone.
bool RegisterDriverServices(const SetupMachine& machine, bool install, bool first_edition);

// The second edition's floppy filters: on Windows 2000/XP the Kor2kfl and Kor2kfdc list entries,
// Fdc Start (0 installed, 3 removed) and their service keys; on NT 4.0 KorFlNT and Floppy Start.
bool RegisterFloppyFilters(const SetupMachine& machine, bool install);

// The NT family's registration in its order: driver services; when that succeeded the network
// control service; when that succeeded and this is the second edition, the floppy filters and
// the Floppy start value; the Netlogon value in every case. Install then starts the network
// control service and is true only when it runs; removal stops it.
bool RegisterWithSystem(const SetupMachine& machine, bool install, bool first_edition);

// Deletes the network control service (after removal stopped it); true also when it is gone.
bool DeleteNetworkService(const SetupMachine& machine);

// Starts or stops a service and waits (polling every second, at most kServiceWaitSeconds) until
// it runs or has stopped. True when it ends in the wanted state (also when it already was).
bool StartOrStopService(const SetupMachine& machine, const std::string& name, bool start);

// The 95 family: deletes the "Ravelin" RunServices value, then writes (install) or deletes the
// kvtserv one.
bool EditRunServices(const SetupMachine& machine, bool install);

}  // namespace setup
