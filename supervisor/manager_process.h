// The service manager of a machine seen from `machine start` and `machine stop`: launching it
// (a process of its own session, output to log/services.log) and waiting until it has started
// the automatic services, and ending it (SIGTERM: it stops the services, ends the programs and
// the boot). Every wait is bounded.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace supervisor {

// Starts `korvane machine services` for the machine and waits until run/services.ready says
// which automatic services started (*started: that file's array). False with the reason when
// the manager ends or does not get ready in time (it is then ended).
// `extra_arguments` follow `machine services --machine DIR` (VM mode: VmServiceArguments).
bool LaunchServiceManager(const std::string& machine_directory, int timeout_seconds,
                          nlohmann::json* started, std::string* error,
                          const std::vector<std::string>& extra_arguments = {});

// Ends a running manager and waits until it is gone (SIGKILL after the timeout). True when one
// ran.
bool EndServiceManager(const std::string& machine_directory, int timeout_seconds);

}  // namespace supervisor
