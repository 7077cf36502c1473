// Whether a boot of a machine is running.
//
// A boot holds run/boot.lock (a file lock, released by the kernel when its process ends) for as
// long as it lives, so "running" means that lock is held, whatever pid and socket files a killed
// boot left behind. This is the only meaning of a running boot; every program asks here.
#pragma once
#include <string>

namespace machine {

// True while a boot of the machine holds its lock; `pid` gets run/boot.pid's number (0 when the
// file is missing or unreadable, as while the boot is still starting).
bool BootRunning(const std::string& machine_directory, long* pid);

// The pid of the machine's running boot, or 0 when none runs or its pid is not known yet.
int RunningBootPid(const std::string& machine_directory);

// Takes run/boot.lock for a boot in this process. Returns the descriptor that holds it (keep it
// open for the boot's life; close-on-exec), or -1 with the reason when another boot holds it or
// the file cannot be made.
int LockBoot(const std::string& machine_directory, std::string* error);

}  // namespace machine
