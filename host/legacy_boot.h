// One boot of the legacy build of the protection driver over one or more disks.
//
// The disks (image files or block devices, or any block backends) are numbered 0, 1, ... in the
// order given; each is presented by the partitioned-disk driver, so its partitions are named
// "\Device\Harddisk<n>\Partition<p>" in the boot's own namespace. Volumes named in the options
// are mounted next, as a file system that came first would have mounted them; then the driver is
// loaded, which attaches its filters by name (kordrv/legacy_frame.h). Requests are sent to a
// named device the way its user would reach it: to the device a mounted volume talks to, else
// to the top of the named device's stack.
//
// Ending the boot is a power-off: the driver's filters and memory, the partition devices and the
// disks are gone, and the next boot over the same images starts with an empty redirection map.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kordrv/legacy_frame.h"
#include "kordrv/records.h"
#include "platform/kernel/block_backend.h"
#include "platform/kernel/device_namespace.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/partitioned_disk.h"
#include "platform/kernel/request.h"

namespace host {

struct LegacyBootOptions {
  int workers = 2;                               // completion threads per disk
  bool read_only = false;                        // images opened read-only
  std::vector<std::string> mounted_before_load;  // device names
  // The driver's host caps for its redirection tables (none: the designed limits).
  std::optional<kor::HostTableCaps> host_tables;
};

class LegacyBoot {
 public:
  // Boots over image files (each locked for the boot's life). nullptr with the reason in `error`.
  static std::unique_ptr<LegacyBoot> OverImages(const std::vector<std::string>& paths,
                                                std::string* error,
                                                const LegacyBootOptions& options = {});
  // Boots over backends the caller keeps alive.
  static std::unique_ptr<LegacyBoot> OverBackends(const std::vector<kern::BlockBackend*>& backends,
                                                  const LegacyBootOptions& options = {});
  ~LegacyBoot();
  LegacyBoot(const LegacyBoot&) = delete;
  LegacyBoot& operator=(const LegacyBoot&) = delete;

  kern::DeviceNamespace& names() { return names_; }
  kor::KorDriver* driver();
  // Where a request for the named device goes; nullptr for a name nobody registered.
  kern::DeviceObject* Target(const std::string& name);
  // The driver's filter on the named device (its extension), or nullptr when it has none.
  kor::LegacyExtension* Filter(const std::string& name);
  // Mounts the named device's volume; false when it has none.
  bool Mount(const std::string& name);

  // A read or write of the named device, waited for.
  kern::Status Transfer(const std::string& name, uint8_t major, void* buffer, uint32_t length,
                        uint64_t offset);
  // Device control and command records, as host/device_control.h sends them.
  kern::Status Control(const std::string& name, uint32_t code, std::vector<uint8_t>* buffer,
                       uint32_t input_length, uint32_t output_length,
                       uintptr_t* information = nullptr);
  kern::Status Command(const std::string& name, uint16_t command, const std::vector<uint8_t>& data1,
                       const std::vector<uint8_t>& data2, std::vector<uint8_t>* reply);

 private:
  LegacyBoot() = default;
  void Begin(const LegacyBootOptions& options);
  std::vector<std::unique_ptr<kern::BlockBackend>> owned_backends_;
  std::vector<kern::BlockBackend*> backends_;
  kern::DiskDriver disk_driver_;
  std::vector<kern::DeviceObject*> disks_;
  kern::DeviceNamespace names_;
  kern::PartitionedDiskDriver partitions_;
  kern::DriverObject driver_object_;
};

}  // namespace host
