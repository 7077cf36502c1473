// One boot of a machine as the NBD server runs it: every disk of machine.toml with its driver
// build over it, one export per disk and one per partition, and the control endpoint.
//
// A boot comes up in two steps, because the server forks between them and no thread may be
// started before the fork:
//   Prepare  locks the machine (run/boot.lock) and then each disk (image file or block device),
//            opens the disks, reads their partition tables and names the exports. A second boot
//            of the same machine, or of a machine sharing one of the disks, is refused here with
//            a message naming what is in use. The locks are file locks on descriptors that the
//            fork hands on, so they stay held by the serving process and go with it, however it
//            ends. Stale run-time files of a boot that was killed (the NBD socket, the ready file) are
//            removed.
//   Start    builds each disk's stack (our disk driver, then the filter through its frame:
//            "pnp" as host/DiskBoot, "legacy" as host/LegacyBoot with the partitions by name,
//            "none" the plain disk), points the exports at it and starts the control endpoint
//            for the machine's drive letters.
// Stop (and the destructor) takes the control endpoint away, then the stacks (a power-off: the
// redirection map is gone), then the disks and the locks.
//
// Exports: "disk<N>" is the whole of disk N; "disk<N>p<P>" is partition P (numbered as the
// partitioned-disk driver numbers them). On a pnp disk, and a disk without driver, a partition
// export is the partition's byte range of the disk's top device; on a legacy disk every export
// goes to the partition device the way its user reaches it ("\Device\Harddisk<n>\Partition<P>",
// partition 0 for the whole disk), which bounds it to the partition.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/boot_export.h"
#include "machine/machine.h"
#include "kordrv/records.h"
#include "platform/kernel/block_backend.h"

namespace host {

struct MachineBootOptions {
  int workers = 0;  // completion threads per disk; 0 completes on the requesting thread
  // Redirection tables sized from each disk's layout (falling back to the designed limits when
  // they cannot be had); nullopt keeps the designed limits.
  std::optional<kor::HostTableCaps> host_tables = kor::HostTableCaps{};
};

class MachineBoot {
 public:
  // nullptr with the reason in `error`.
  static std::unique_ptr<MachineBoot> Prepare(const machine::Machine& machine, std::string* error,
                                              const MachineBootOptions& options = {});
  ~MachineBoot();
  MachineBoot(const MachineBoot&) = delete;
  MachineBoot& operator=(const MachineBoot&) = delete;

  // False with the reason in `error` (the boot is then stopped). Called once.
  bool Start(std::string* error);
  void Stop();

  const std::vector<BootExport>& exports() const { return exports_; }
  // The export of that name; "" is disk0. nullptr when there is none.
  const BootExport* Find(const std::string& name) const;
  const machine::Machine& machine() const { return machine_; }
  // What the boot did, one line per event, for the log (taken and cleared).
  std::vector<std::string> TakeEvents();

 private:
  struct Running;  // the stacks and the control endpoint
  MachineBoot() = default;
  machine::Machine machine_;
  MachineBootOptions options_;
  int lock_fd_ = -1;
  std::vector<std::unique_ptr<kern::BlockBackend>> backends_;  // one per disk
  std::vector<std::vector<uint32_t>> partition_firsts_;       // per disk, per partition
  std::unique_ptr<Running> running_;
  std::vector<BootExport> exports_;
  std::vector<std::string> events_;
};

}  // namespace host
