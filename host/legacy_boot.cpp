/*
 * Builds and tears down one boot of the legacy driver. Each factory gathers block backends; Begin
 * then wraps every backend in a disk device and lets the partitioned-disk driver name its
 * partitions in names_. Begin next mounts the requested volumes and loads the driver against that
 * same namespace. The request methods resolve a name through Target and pass the device to the
 * shared transfer and control helpers. The destructor undoes Begin in reverse order: the driver
 * first, then the partitions, then the disks.
 */
#include "host/legacy_boot.h"

#include "host/device_control.h"
#include "kordrv/pnp_frame.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/volume.h"

namespace host {

std::unique_ptr<LegacyBoot> LegacyBoot::OverImages(const std::vector<std::string>& paths,
                                                   std::string* error,
                                                   const LegacyBootOptions& options) {
  std::unique_ptr<LegacyBoot> b(new LegacyBoot);
  for (const std::string& path : paths) {
    auto file = kern::FileBackend::Open(path, options.read_only, error);
    // The first image that fails to open ends the boot before Begin has created any device. The
    // partial boot is freed, and the images already opened go with its owned_backends_.
    if (file == nullptr) return nullptr;
    // backends_ keeps the raw pointer that Begin walks. owned_backends_ is declared first, so it
    // is destroyed last, after the destructor body has destroyed the disks that read from these
    // files.
    b->backends_.push_back(file.get());
    b->owned_backends_.push_back(std::move(file));
  }
  b->Begin(options);
  return b;
}

std::unique_ptr<LegacyBoot> LegacyBoot::OverBackends(
    const std::vector<kern::BlockBackend*>& backends, const LegacyBootOptions& options) {
  std::unique_ptr<LegacyBoot> b(new LegacyBoot);
  b->backends_ = backends;
  b->Begin(options);
  return b;
}

void LegacyBoot::Begin(const LegacyBootOptions& options) {
  for (kern::BlockBackend* backend : backends_) {
    kern::DeviceObject* disk = disk_driver_.CreateDisk(backend, options.workers);
    disks_.push_back(disk);
    // The disk number is the disk's index in disks_, so the third backend is presented as disk 2.
    partitions_.Present(disk, static_cast<uint32_t>(disks_.size() - 1), &names_);
  }
  // Mount's result is not checked, so a name that finds no volume does not stop the boot.
  for (const std::string& name : options.mounted_before_load) Mount(name);
  kern::InitializeDriverObject(&driver_object_, "kordrv");
  // The driver's record is made here so that its table caps are set before it loads (and
  // starts the disks).
  auto* driver = new kor::KorDriver;
  driver->host_tables = options.host_tables;
  driver_object_.context = driver;
  kor::LegacyDriverEntry(&driver_object_,
                         "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KorNtDrv",
                         &names_);
}

LegacyBoot::~LegacyBoot() {
  // The driver is unloaded first, so its filters leave while the partition and disk devices
  // beneath them still exist.
  kor::UnloadLegacyDriver(&driver_object_);
  partitions_.Withdraw();
  for (kern::DeviceObject* disk : disks_) disk_driver_.DestroyDisk(disk);
}

kor::KorDriver* LegacyBoot::driver() {
  return kor::KorDriverOf(&driver_object_);
}

kern::DeviceObject* LegacyBoot::Target(const std::string& name) {
  kern::DeviceObject* device = names_.Find(name);
  return device == nullptr ? nullptr : kern::VolumeTarget(device);
}

kor::LegacyExtension* LegacyBoot::Filter(const std::string& name) {
  // Walks up the named device's stack and returns the first device owned by this boot's driver
  // object, skipping any device of another driver in between.
  for (kern::DeviceObject* d = names_.Find(name); d != nullptr; d = d->attached_above) {
    if (d->driver == &driver_object_) return static_cast<kor::LegacyExtension*>(d->extension);
  }
  return nullptr;
}

bool LegacyBoot::Mount(const std::string& name) {
  return kern::MountVolume(names_.Find(name));
}

kern::Status LegacyBoot::Transfer(const std::string& name, uint8_t major, void* buffer,
                                  uint32_t length, uint64_t offset) {
  kern::DeviceObject* target = Target(name);
  // An unknown name sends nothing and reports STATUS_OBJECT_NAME_NOT_FOUND; Control and Command do
  // the same.
  if (target == nullptr) return kern::STATUS_OBJECT_NAME_NOT_FOUND;
  return kern::TransferAndWait(major, target, buffer, length, offset);
}

kern::Status LegacyBoot::Control(const std::string& name, uint32_t code,
                                 std::vector<uint8_t>* buffer, uint32_t input_length,
                                 uint32_t output_length, uintptr_t* information) {
  kern::DeviceObject* target = Target(name);
  if (target == nullptr) return kern::STATUS_OBJECT_NAME_NOT_FOUND;
  return SendControl(target, code, buffer, input_length, output_length, information);
}

kern::Status LegacyBoot::Command(const std::string& name, uint16_t command,
                                 const std::vector<uint8_t>& data1,
                                 const std::vector<uint8_t>& data2, std::vector<uint8_t>* reply) {
  kern::DeviceObject* target = Target(name);
  if (target == nullptr) return kern::STATUS_OBJECT_NAME_NOT_FOUND;
  return SendCommand(target, command, data1, data2, reply);
}

}  // namespace host
