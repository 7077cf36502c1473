// One boot of the complete protection driver over one disk: the disk driver over an image file
// or a block device (or any block backend), the plug-and-play frame's filter added on top and
// started, and control requests sent the way a volume sends them. Ending the boot removes the
// filter and unloads the driver: a power-off, after which nothing of the redirection map is left.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kordrv/records.h"
#include "platform/kernel/block_backend.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/request.h"

namespace host {

class DiskBoot {
 public:
  // Boots over an image file (locked for the boot's life). nullptr with the reason in `error`.
  // `tables`: the driver's host caps for its redirection tables (none: the designed limits).
  static std::unique_ptr<DiskBoot> OverImage(const std::string& path, bool read_only,
                                             std::string* error, int workers = 2,
                                             std::optional<kor::HostTableCaps> tables = {});
  // Boots over a backend the caller keeps alive.
  static std::unique_ptr<DiskBoot> OverBackend(kern::BlockBackend* backend, int workers = 2,
                                               std::optional<kor::HostTableCaps> tables = {});
  ~DiskBoot();
  DiskBoot(const DiskBoot&) = delete;
  DiskBoot& operator=(const DiskBoot&) = delete;

  kern::DeviceObject* top() { return filter_; }
  kern::DeviceObject* disk() { return disk_; }
  kor::KorDriver* driver();
  kor::DriveRecord* drive();
  bool active();
  kern::Status start_status() const { return start_status_; }

  // Sends a device-control request to the top of the stack and waits; `buffer` is the caller's
  // (in and out), as with buffered device control.
  kern::Status Control(uint32_t code, std::vector<uint8_t>* buffer, uint32_t input_length,
                       uint32_t output_length, uintptr_t* information = nullptr);
  // Builds, enciphers, sends and deciphers a command record; the command's result is the
  // record's status field. Returns the request's status.
  kern::Status Command(uint16_t command, const std::vector<uint8_t>& data1,
                       const std::vector<uint8_t>& data2, std::vector<uint8_t>* reply);

 private:
  DiskBoot() = default;
  void Begin(int workers, const std::optional<kor::HostTableCaps>& tables);
  std::unique_ptr<kern::BlockBackend> owned_backend_;
  kern::BlockBackend* backend_ = nullptr;
  kern::DiskDriver disks_;
  kern::DriverObject driver_object_;
  kern::DeviceObject* disk_ = nullptr;
  kern::DeviceObject* filter_ = nullptr;
  kern::Status start_status_ = kern::STATUS_SUCCESS;
};

}  // namespace host
