// The boot of a machine seen from outside: whether one runs, starting nbdkit with our plugin and
// waiting until it serves, stopping it.
//
// Whether a boot runs is machine/running_boot.h's to say (its lock is held). Every wait here is
// bounded by the caller's timeout.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct ServedExport {
  std::string name;
  std::string uri;  // nbd+unix:///NAME?socket=/abs/run/nbd.sock
  uint64_t size = 0;
  std::string description;
  int disk = 0;
  int partition = 0;            // 0 for the whole disk
  bool protected_area = false;  // a partition the driver protects (host/boot_export.h)
};

struct BootStarted {
  long pid = 0;
  std::vector<ServedExport> exports;
};

// Removes what a boot leaves in run/ (sockets, pid and ready files). Only when none runs.
void CleanRunDirectory(const std::string& machine_directory);
// The plugin: $KORVANE_NBD_PLUGIN, else lib/nbdkit-korvane-plugin.so beside the bin/ folder of
// this program. Empty with the reason when it is not there.
std::string FindPlugin(std::string* error);

// Starts nbdkit (daemonised) with the plugin over the machine and waits until it serves: its
// exports are named in run/boot.ready and the control sockets exist. On failure returns nullopt
// and, in `error`, what the boot logged (DIR/log/boot.log) or nbdkit said.
std::optional<BootStarted> StartBoot(const std::string& machine_directory, int timeout_seconds,
                                     std::string* error);
// What the running boot serves, from run/boot.ready. nullopt with the reason when there is none
// (no boot runs, or it is still starting) or it cannot be read.
std::optional<BootStarted> ReadBootReady(const std::string& machine_directory, std::string* error);
// Sends SIGTERM to the boot and waits until its lock is free, then cleans run/. False with the
// reason when it does not stop in time (nothing is cleaned then).
bool StopBoot(const std::string& machine_directory, long pid, int timeout_seconds,
              std::string* error);

// "nbd+unix:///NAME?socket=SOCKET"
std::string NbdUri(const std::string& export_name, const std::string& socket);

}  // namespace host
