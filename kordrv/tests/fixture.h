// A protected disk in memory for the driver's tests: a memory disk whose every sector starts out
// stamped with its own number, and a hand-laid filter over it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kordrv/hand_stack.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/faulty_backend.h"
#include "platform/kernel/memory_backend.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/request.h"

namespace kor::testing {

// The first 4 bytes of every byte-quad of a sector hold `stamp`.
inline std::vector<uint8_t> Stamped(uint32_t first, uint32_t count, uint32_t salt) {
  std::vector<uint8_t> v(size_t{count} * 512);
  for (uint32_t s = 0; s < count; ++s) {
    uint32_t stamp = (first + s) ^ salt;
    for (int i = 0; i < 128; ++i) std::memcpy(&v[size_t{s} * 512 + i * 4], &stamp, 4);
  }
  return v;
}

inline uint32_t StampOf(const uint8_t* sector) {
  uint32_t v;
  std::memcpy(&v, sector, 4);
  return v;
}

class ProtectedDisk {
 public:
  // Stamps the first `stamped` sectors (all by default); the rest read as zero.
  ProtectedDisk(uint64_t sectors, int workers, uint64_t stamped = UINT64_MAX)
      : mem_(sectors * 512), faulty_(&mem_), sectors_(sectors) {
    stamped = std::min(stamped, sectors);
    for (uint64_t s = 0; s < stamped; s += 2048) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, stamped - s));
      auto data = Stamped(static_cast<uint32_t>(s), n, 0);
      mem_.Write(s * 512, data.data(), n * 512);
    }
    disk_ = disks_.CreateDisk(&faulty_, workers);
  }
  ~ProtectedDisk() {
    stack_.reset();
    disks_.DestroyDisk(disk_);
  }
  // Boots the filter (again); the previous boot's memory is gone.
  bool Boot(const HandLayout& layout, std::string* error = nullptr) {
    stack_.reset();
    std::string e;
    stack_ = HandStack::Create(disk_, layout, &e);
    if (error != nullptr) *error = e;
    return stack_ != nullptr;
  }
  void PowerOff() { stack_.reset(); }

  kern::Status Write(uint32_t sector, const std::vector<uint8_t>& data) {
    return kern::TransferAndWait(kern::kMajorWrite, stack_->top(), const_cast<uint8_t*>(data.data()),
                                 static_cast<uint32_t>(data.size()), uint64_t{sector} * 512);
  }
  kern::Status Read(uint32_t sector, uint32_t count, std::vector<uint8_t>* out,
                    uintptr_t* info = nullptr) {
    out->assign(size_t{count} * 512, 0xEE);
    return kern::TransferAndWait(kern::kMajorRead, stack_->top(), out->data(), count * 512,
                                 uint64_t{sector} * 512, info);
  }
  // What the disk itself holds at `sector`, below the filter.
  uint32_t RawStamp(uint32_t sector) {
    uint8_t buf[512];
    mem_.Read(uint64_t{sector} * 512, buf, 512);
    return StampOf(buf);
  }
  uint64_t LowerTransfers() { return kern::DiskDriver::TransfersDone(disk_); }

  HandStack* stack() { return stack_.get(); }
  DriveRecord* drive() { return stack_->drive(); }
  kern::FaultyBackend& faults() { return faulty_; }
  kern::DeviceObject* disk() { return disk_; }
  uint64_t sectors() const { return sectors_; }

 private:
  kern::MemoryBackend mem_;
  kern::FaultyBackend faulty_;
  uint64_t sectors_;
  kern::DiskDriver disks_;
  kern::DeviceObject* disk_ = nullptr;
  std::unique_ptr<HandStack> stack_;
};

// The map as (first, last, home) triples in list order, checking the links both ways.
inline std::vector<std::array<uint32_t, 3>> MapOf(DriveRecord* d) {
  std::vector<std::array<uint32_t, 3>> out;
  NodeHandle prev = kNoNode;
  for (NodeHandle h = d->lowest_entry; h != kNoNode; h = NodeOf(d, h)->next) {
    const MapEntry* e = NodeOf(d, h);
    EXPECT_EQ(e->previous, prev);
    out.push_back({e->first, e->last, e->home});
    prev = h;
  }
  return out;
}

}  // namespace kor::testing
