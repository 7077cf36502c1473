#include "platform/kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kern {
namespace {

// Each block is preceded by a header that records what the accounting needs to undo.
struct alignas(16) BlockHeader {
  size_t size;
  uint32_t tag;
  uint32_t magic;
};
constexpr uint32_t kLiveMagic = 0x4C4F4F50;  // "POOL"
constexpr uint32_t kDeadMagic = 0x44414544;

struct Accounts {
  std::mutex mu;
  PoolCounts total;
  std::unordered_map<uint32_t, PoolCounts> by_tag;
  bool armed = false;
  PoolFaultPlan plan;
  uint64_t seen = 0;  // matching allocations since the plan was armed
};

Accounts& Acc() {
  static Accounts* a = new Accounts;  // never destroyed: blocks may be freed during exit
  return *a;
}

bool Matches(const PoolFaultPlan& p, size_t size, uint32_t tag) {
  if (p.only_size != 0 && p.only_size != size) return false;
  if (p.only_tag != 0 && p.only_tag != tag) return false;
  return true;
}

}  // namespace

void* PoolAllocate(size_t size, uint32_t tag) {
  Accounts& a = Acc();
  {
    std::lock_guard<std::mutex> g(a.mu);
    if (a.armed && Matches(a.plan, size, tag)) {
      ++a.seen;
      bool fail = a.plan.fail_all ||
                  (a.plan.fail_nth != 0 &&
                   (a.seen == a.plan.fail_nth || (a.plan.keep_failing && a.seen > a.plan.fail_nth)));
      if (fail) {
        ++a.total.failures;
        ++a.by_tag[tag].failures;
        return nullptr;
      }
    }
  }
  auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (h == nullptr) {
    std::lock_guard<std::mutex> g(a.mu);
    ++a.total.failures;
    return nullptr;
  }
  h->size = size;
  h->tag = tag;
  h->magic = kLiveMagic;
  {
    std::lock_guard<std::mutex> g(a.mu);
    a.total.blocks += 1;
    a.total.bytes += static_cast<int64_t>(size);
    PoolCounts& t = a.by_tag[tag];
    t.blocks += 1;
    t.bytes += static_cast<int64_t>(size);
  }
  return h + 1;
}

void PoolFree(void* block) {
  if (block == nullptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
  if (h->magic != kLiveMagic) std::abort();  // double free or a foreign pointer
  h->magic = kDeadMagic;
  Accounts& a = Acc();
  {
    std::lock_guard<std::mutex> g(a.mu);
    a.total.blocks -= 1;
    a.total.bytes -= static_cast<int64_t>(h->size);
    PoolCounts& t = a.by_tag[h->tag];
    t.blocks -= 1;
    t.bytes -= static_cast<int64_t>(h->size);
  }
  std::free(h);
}

PoolCounts PoolTotals() {
  Accounts& a = Acc();
  std::lock_guard<std::mutex> g(a.mu);
  return a.total;
}

PoolCounts PoolTotalsForTag(uint32_t tag) {
  Accounts& a = Acc();
  std::lock_guard<std::mutex> g(a.mu);
  auto it = a.by_tag.find(tag);
  return it == a.by_tag.end() ? PoolCounts{} : it->second;
}

void PoolArmFaults(const PoolFaultPlan& plan) {
  Accounts& a = Acc();
  std::lock_guard<std::mutex> g(a.mu);
  a.armed = true;
  a.plan = plan;
  a.seen = 0;
}

void PoolDisarmFaults() {
  Accounts& a = Acc();
  std::lock_guard<std::mutex> g(a.mu);
  a.armed = false;
  a.plan = PoolFaultPlan{};
  a.seen = 0;
}

}  // namespace kern
