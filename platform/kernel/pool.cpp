#include "platform/kernel/pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
constexpr uint32_t kKeptMagic = 0x5450454B;  // "KEPT"

// Counters for one tag. Tags are few, so they live in a small open-addressed table of atomics and
// allocation takes no lock; a tag that finds the table full is counted in the totals only.
struct TagCounters {
  std::atomic<uint32_t> tag{0};
  std::atomic<int64_t> blocks{0}, bytes{0}, failures{0};
};
constexpr size_t kTagSlots = 256;

struct Accounts {
  std::atomic<int64_t> blocks{0}, bytes{0}, failures{0};
  TagCounters tags[kTagSlots];
  // Fault injection: the plan is read under the lock, and only while one is armed.
  std::atomic<bool> armed{false};
  std::mutex mu;
  PoolFaultPlan plan;
  uint64_t seen = 0;  // matching allocations since the plan was armed
};

Accounts& Acc() {
  static Accounts* a = new Accounts;  // never destroyed: blocks may be freed during exit
  return *a;
}

TagCounters* SlotFor(uint32_t tag, bool create) {
  // A slot belongs to the tag that first stores itself there; 0 marks a free slot, so a tag of 0
  // is kept under a stand-in.
  const uint32_t key = tag == 0 ? 0xFFFFFFFFu : tag;
  Accounts& a = Acc();
  size_t i = (key * 2654435761u) % kTagSlots;
  for (size_t n = 0; n < kTagSlots; ++n, i = (i + 1) % kTagSlots) {
    TagCounters& t = a.tags[i];
    uint32_t current = t.tag.load(std::memory_order_acquire);
    if (current == key) return &t;
    if (current != 0) continue;
    if (!create) return nullptr;
    if (t.tag.compare_exchange_strong(current, key, std::memory_order_acq_rel)) return &t;
    if (current == key) return &t;
  }
  return nullptr;
}

bool Matches(const PoolFaultPlan& p, size_t size, uint32_t tag) {
  if (p.only_size != 0 && p.only_size != size) return false;
  if (p.only_tag != 0 && p.only_tag != tag) return false;
  return true;
}

void Count(std::atomic<int64_t>& c, int64_t v) { c.fetch_add(v, std::memory_order_relaxed); }

bool InjectedFailure(size_t size, uint32_t tag) {
  Accounts& a = Acc();
  if (!a.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(a.mu);
  if (!a.armed.load(std::memory_order_relaxed) || !Matches(a.plan, size, tag)) return false;
  ++a.seen;
  return a.plan.fail_all ||
         (a.plan.fail_nth != 0 &&
          (a.seen == a.plan.fail_nth || (a.plan.keep_failing && a.seen > a.plan.fail_nth)));
}

void CountFailure(uint32_t tag) {
  Count(Acc().failures, 1);
  if (TagCounters* t = SlotFor(tag, true)) Count(t->failures, 1);
}

void CountLive(size_t size, uint32_t tag, int64_t sign) {
  Accounts& a = Acc();
  Count(a.blocks, sign);
  Count(a.bytes, sign * static_cast<int64_t>(size));
  if (TagCounters* t = SlotFor(tag, sign > 0)) {
    Count(t->blocks, sign);
    Count(t->bytes, sign * static_cast<int64_t>(size));
  }
}

BlockHeader* HeaderOf(void* block, uint32_t magic) {
  BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
  if (h->magic != magic) std::abort();  // double free, a foreign pointer, or a mixed-up kept block
  return h;
}

}  // namespace

void* PoolAllocate(size_t size, uint32_t tag) {
  BlockHeader* h = InjectedFailure(size, tag)
                       ? nullptr
                       : static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (h == nullptr) {
    CountFailure(tag);
    return nullptr;
  }
  // Large blocks come from fresh mappings whose pages appear on first touch; touch them now, so
  // that a block allocated ahead of time (a node-pool block, say) costs no page faults later in
  // a request path.
  constexpr size_t kPage = 4096;
  if (size >= 16 * kPage) {
    auto* bytes = reinterpret_cast<volatile uint8_t*>(h + 1);
    for (size_t off = 0; off < size; off += kPage) bytes[off] = 0;
  }
  h->size = size;
  h->tag = tag;
  h->magic = kLiveMagic;
  CountLive(size, tag, 1);
  return h + 1;
}

void PoolFree(void* block) {
  if (block == nullptr) return;
  BlockHeader* h = HeaderOf(block, kLiveMagic);
  h->magic = kDeadMagic;
  CountLive(h->size, h->tag, -1);
  std::free(h);
}

void PoolKeep(void* block) {
  BlockHeader* h = HeaderOf(block, kLiveMagic);
  h->magic = kKeptMagic;
  CountLive(h->size, h->tag, -1);
}

void* PoolReuse(void* kept) {
  BlockHeader* h = HeaderOf(kept, kKeptMagic);
  if (InjectedFailure(h->size, h->tag)) {
    CountFailure(h->tag);
    return nullptr;
  }
  std::memset(kept, 0, h->size);
  h->magic = kLiveMagic;
  CountLive(h->size, h->tag, 1);
  return kept;
}

void PoolDiscard(void* kept) {
  BlockHeader* h = HeaderOf(kept, kKeptMagic);
  h->magic = kDeadMagic;
  std::free(h);
}

PoolCounts PoolTotals() {
  Accounts& a = Acc();
  return {a.blocks.load(), a.bytes.load(), a.failures.load()};
}

PoolCounts PoolTotalsForTag(uint32_t tag) {
  TagCounters* t = SlotFor(tag, false);
  if (t == nullptr) return {};
  return {t->blocks.load(), t->bytes.load(), t->failures.load()};
}

void PoolArmFaults(const PoolFaultPlan& plan) {
  Accounts& a = Acc();
  std::lock_guard<std::mutex> g(a.mu);
  a.plan = plan;
  a.seen = 0;
  a.armed.store(true, std::memory_order_release);
}

void PoolDisarmFaults() {
  Accounts& a = Acc();
  std::lock_guard<std::mutex> g(a.mu);
  a.armed.store(false, std::memory_order_release);
  a.plan = PoolFaultPlan{};
  a.seen = 0;
}

}  // namespace kern
