// A boot of a machine without NBD, for tests of the programs that talk to the driver: the
// plug-and-play build over each disk whose driver is "pnp", and the control endpoint for every
// drive letter. Writes run/boot.pid, prints "ready" when the endpoint answers, and powers off
// when its standard input ends (or on SIGTERM/SIGINT), removing the pid file.
//
// usage: endpoint_boot MACHINE_DIR [--write-record DISK:FAT32_START]
//   --write-record  first writes a status record (password "password", next-boot code 21) into
//                   the FAT32 volume's storage file at that sector of that disk
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/boot.h"
#include "host/control_endpoint.h"
#include "machine/machine.h"
#include "machine/running_boot.h"
#include "host/tests/status_record_writer.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: endpoint_boot MACHINE_DIR [--write-record DISK:FAT32_START]\n");
    return 2;
  }
  std::string error;
  auto machine = machine::LoadMachine(argv[1], &error);
  if (!machine) {
    std::fprintf(stderr, "endpoint_boot: %s\n", error.c_str());
    return 1;
  }
  if (argc == 4) {
    const std::string record = argv[3];
    const size_t colon = record.find(':');
    const int disk = std::atoi(record.substr(0, colon).c_str());
    const auto start = static_cast<uint32_t>(std::strtoul(record.substr(colon + 1).c_str(), nullptr, 10));
    if (colon == std::string::npos || disk < 0 || disk >= static_cast<int>(machine->disks.size()) ||
        !host::WriteStatusRecordTo(machine->disks[disk].path, false, start, 21, &error)) {
      std::fprintf(stderr, "endpoint_boot: --write-record %s: %s\n", record.c_str(), error.c_str());
      return 1;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the threads started below inherit it

  std::vector<std::unique_ptr<host::DiskBoot>> boots(machine->disks.size());
  for (size_t i = 0; i < machine->disks.size(); ++i) {
    if (machine->disks[i].driver != machine::DriverBuild::kPnp) continue;
    boots[i] = host::DiskBoot::OverImage(machine->disks[i].path, false, &error);
    if (boots[i] == nullptr) {
      std::fprintf(stderr, "endpoint_boot: %s\n", error.c_str());
      return 1;
    }
  }
  std::vector<host::ControlTarget> targets;
  for (const machine::MachineDrive& d : machine->drives) {
    if (d.disk < static_cast<int>(boots.size()) && boots[d.disk] != nullptr) {
      targets.push_back({d.letter, d.disk, boots[d.disk]->top()});
    }
  }
  // Running means holding the boot lock, as a real boot does.
  const int lock_fd = machine::LockBoot(machine->directory, &error);
  if (lock_fd < 0) {
    std::fprintf(stderr, "endpoint_boot: %s\n", error.c_str());
    return 1;
  }
  auto endpoint = host::ControlEndpoint::Start(machine->directory, targets, &error);
  if (endpoint == nullptr) {
    std::fprintf(stderr, "endpoint_boot: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(machine::BootPidPath(machine->directory)) << getpid() << "\n";
  std::printf("ready\n");
  std::fflush(stdout);
  // Power off when standard input ends or a stop signal comes.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stop, &signal);
  endpoint.reset();
  boots.clear();
  ::unlink(machine::BootPidPath(machine->directory).c_str());
  ::close(lock_fd);
  return 0;
}
