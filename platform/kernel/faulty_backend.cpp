/*
 * Wraps another backend and checks its fault rules before each read or write. Check finds the
 * first live matching rule, may sleep, and returns a status that either lets the transfer through
 * to the inner backend or replaces its result.
 */
#include "platform/kernel/faulty_backend.h"

#include <chrono>
#include <thread>

namespace kern {

void FaultyBackend::AddRule(const FaultRule& rule) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back(Armed{rule});
}

void FaultyBackend::ClearRules() {
  std::lock_guard<std::mutex> g(mu_);
  rules_.clear();
}

uint64_t FaultyBackend::FaultsFired() {
  std::lock_guard<std::mutex> g(mu_);
  return fired_;
}

Status FaultyBackend::Check(FaultRule::Op op, uint64_t offset, uint32_t length) {
  uint64_t first = offset / kSectorBytes;
  // Sectors touched, inclusive: offset 4096 with length 1024 gives sectors 8 through 9.
  uint64_t last = (offset + length) / kSectorBytes - 1;
  uint32_t delay_ms = 0;
  Status status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (Armed& a : rules_) {
      if (a.spent || (a.rule.op & op) == 0) continue;
      if (last < a.rule.first_sector || first > a.rule.last_sector) continue;
      // seen counts only transfers that match the op and range, so with after 2 the third one
      // fires.
      if (a.seen++ < a.rule.after) continue;
      if (!a.rule.persistent) a.spent = true;
      ++fired_;
      delay_ms = a.rule.delay_ms;
      status = a.rule.status;
      // Rules are tried in the order added, and only the first one that fires applies.
      break;
    }
  }
  // The sleep happens outside the lock, so other transfers are not held up by it.
  if (delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return status;
}

Status FaultyBackend::Read(uint64_t offset, void* buffer, uint32_t length) {
  Status s = Check(FaultRule::kRead, offset, length);
  return Succeeded(s) ? inner_->Read(offset, buffer, length) : s;
}

Status FaultyBackend::Write(uint64_t offset, const void* buffer, uint32_t length) {
  Status s = Check(FaultRule::kWrite, offset, length);
  return Succeeded(s) ? inner_->Write(offset, buffer, length) : s;
}

}  // namespace kern
