/*
 * Builds one boot of the driver stack over a disk and tears it down again. OverImage opens a file
 * backend and keeps ownership of it, while OverBackend only borrows the caller's backend. Both
 * then run Begin, which creates the disk device, initializes and enters the driver, adds the
 * filter on top and sends a plug-and-play start, keeping that start's status. Control and Command
 * requests all go to the top of the stack. The destructor removes the filter, then unloads the
 * driver and destroys the disk.
 */
#include "host/boot.h"

#include "host/device_control.h"
#include "kordrv/filter_extension.h"
#include "kordrv/pnp_frame.h"
#include "platform/kernel/file_backend.h"

namespace host {

std::unique_ptr<DiskBoot> DiskBoot::OverImage(const std::string& path, bool read_only,
                                              std::string* error, int workers,
                                              std::optional<kor::HostTableCaps> tables) {
  auto file = kern::FileBackend::Open(path, read_only, error);
  if (file == nullptr) return nullptr;
  std::unique_ptr<DiskBoot> b(new DiskBoot);
  // The raw pointer is taken before the move, so both members refer to the same backend, which
  // owned_backend_ keeps alive until the boot ends.
  b->backend_ = file.get();
  b->owned_backend_ = std::move(file);
  b->Begin(workers, tables);
  return b;
}

std::unique_ptr<DiskBoot> DiskBoot::OverBackend(kern::BlockBackend* backend, int workers,
                                               std::optional<kor::HostTableCaps> tables) {
  std::unique_ptr<DiskBoot> b(new DiskBoot);
  b->backend_ = backend;
  b->Begin(workers, tables);
  return b;
}

void DiskBoot::Begin(int workers, const std::optional<kor::HostTableCaps>& tables) {
  disk_ = disks_.CreateDisk(backend_, workers);
  kern::InitializeDriverObject(&driver_object_, "kordrv");
  kor::DriverEntry(&driver_object_, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Kor2kDrv");
  kor::KorDriverOf(&driver_object_)->host_tables = tables;  // before the disk starts
  driver_object_.add_device(&driver_object_, disk_);
  // filter_ is whatever sits on top after add_device; if nothing was stacked it equals disk_, and
  // the destructor then sends no remove request.
  filter_ = kern::TopOfStack(disk_);
  start_status_ = kern::SimpleRequestAndWait(filter_, kern::kMajorPnp, kern::kPnpStartDevice);
}

DiskBoot::~DiskBoot() {
  if (filter_ != nullptr && filter_ != disk_) {
    kern::SimpleRequestAndWait(filter_, kern::kMajorPnp, kern::kPnpRemoveDevice);
  }
  kor::UnloadKorDriver(&driver_object_);
  disks_.DestroyDisk(disk_);
}

kor::KorDriver* DiskBoot::driver() { return kor::KorDriverOf(&driver_object_); }

kor::DriveRecord* DiskBoot::drive() {
  // Reads the drive record from the top device's extension, treated as the filter's extension.
  return static_cast<kor::FilterExtension*>(filter_->extension)->drive;
}

bool DiskBoot::active() {
  // Any nonzero active field counts as active.
  return static_cast<kor::FilterExtension*>(filter_->extension)->active != 0;
}

kern::Status DiskBoot::Control(uint32_t code, std::vector<uint8_t>* buffer, uint32_t input_length,
                               uint32_t output_length, uintptr_t* information) {
  return SendControl(filter_, code, buffer, input_length, output_length, information);
}

kern::Status DiskBoot::Command(uint16_t command, const std::vector<uint8_t>& data1,
                               const std::vector<uint8_t>& data2, std::vector<uint8_t>* reply) {
  return SendCommand(filter_, command, data1, data2, reply);
}

}  // namespace host
