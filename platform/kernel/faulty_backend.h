// A block backend that fails on purpose, for tests: it wraps another backend and fails the
// transfers that match its rules.
//
// A rule matches reads, writes or both; optionally only transfers that touch a sector range; and
// optionally only from the Nth matching transfer on. A transient rule fires once and is spent; a
// persistent one fires on every matching transfer. A failed write changes nothing underneath.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/block_backend.h"

namespace kern {

struct FaultRule {
  enum Op : uint8_t { kRead = 1, kWrite = 2, kAny = 3 };
  Op op = kAny;
  uint64_t first_sector = 0;
  uint64_t last_sector = UINT64_MAX;  // inclusive
  uint64_t after = 0;                 // let this many matching transfers through first
  bool persistent = true;
  Status status = STATUS_DEVICE_DATA_ERROR;  // STATUS_SUCCESS: only delay the transfer
  uint32_t delay_ms = 0;                     // wait this long before answering
};

class FaultyBackend : public BlockBackend {
 public:
  explicit FaultyBackend(BlockBackend* inner) : inner_(inner) {}
  // The same over a backend it owns (a machine's disk whose machine.toml names faults).
  explicit FaultyBackend(std::unique_ptr<BlockBackend> inner)
      : inner_(inner.get()), owned_(std::move(inner)) {}
  void AddRule(const FaultRule& rule);
  void ClearRules();
  uint64_t FaultsFired();

  uint64_t Size() const override { return inner_->Size(); }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override;
  Status Write(uint64_t offset, const void* buffer, uint32_t length) override;
  Status Flush() override { return inner_->Flush(); }

 private:
  struct Armed {
    FaultRule rule;
    uint64_t seen = 0;
    bool spent = false;
  };
  Status Check(FaultRule::Op op, uint64_t offset, uint32_t length);
  BlockBackend* inner_;
  std::unique_ptr<BlockBackend> owned_;
  std::mutex mu_;
  std::vector<Armed> rules_;
  uint64_t fired_ = 0;
};

}  // namespace kern
