// What the registry of a new machine holds, as a new system of the machine's Windows version
// would hold it for the keys our programs read or edit:
//
// HKEY_LOCAL_MACHINE
//   SOFTWARE\Microsoft\Windows\CurrentVersion            ProgramFilesDir, CommonFilesDir; Run
//     \Explorer\Shell Folders                             "Common Startup", "Common Programs",
//                                                         "Common Start Menu", "Common Desktop",
//                                                         "Common AppData", "Common Documents"
//     \Explorer\User Shell Folders                        the same as expandable strings
//     \Policies\System (NT family), \RunServices (95 family)
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion (NT)     CurrentVersion, CurrentBuildNumber,
//                                                         SystemRoot; \Winlogon: Shell, Userinit
//   SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName and \ActiveComputerName
//                                                         ComputerName (when the machine has one)
//   SYSTEM\CurrentControlSet\Control\TimeZoneInformation  Bias, StandardName, DaylightName, ...
//   SYSTEM\CurrentControlSet\Control\Class\{...E967...}   disk drives (2000, XP): Class,
//                                                         UpperFilters = PartMgr;
//                                   \{...E980...}, \{...E969...}   floppy disks and controllers
//   SYSTEM\CurrentControlSet\Services (NT family)         PartMgr (2000, XP), Disk, Fdc, Floppy,
//                                                         Netlogon\Parameters, EventLog\Application
//                                                         and \System
// HKEY_CURRENT_USER
//   Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders and User Shell Folders
//                                                         Startup, Programs, Start Menu,
//                                                         Desktop, AppData, Personal
//   Software\Microsoft\Windows\CurrentVersion\Run
//
// Profile folders: "C:\Documents and Settings\All Users" and "...\User" on 2000 and XP,
// "<Windows directory>\Profiles\All Users" and "...\User" on NT 4.0, "<Windows directory>\All
// Users" and the Windows directory itself on the 95 family (drive of the Windows directory).
// CurrentControlSet is an ordinary key here, not a link to a numbered control set.
#pragma once
#include "machine/machine.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_hive.h"

namespace win32 {

RegistryNode DefaultHive(Hive hive, const machine::Machine& machine);

}  // namespace win32
