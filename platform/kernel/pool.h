// Pool memory of our kernel layer.
//
// Every block is zero-filled and carries a 32-bit tag. The pool keeps an account of the blocks
// and bytes that are live, in total and per tag, so tests can prove that nothing leaks. Faults
// can be injected: fail the Nth allocation from now, or every allocation of a given size or tag.
// Memory is resident when handed out (no page faults on first use). All operations are
// thread-safe; allocation and freeing take no lock unless a fault plan is armed.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kern {

// Builds a tag from four characters, first character in the lowest byte ("Ddk " = 0x206B6444).
constexpr uint32_t MakeTag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Returns a zero-filled block of `size` bytes (size 0 gives a valid, empty block), or nullptr when
// memory is short or an injected fault fires.
void* PoolAllocate(size_t size, uint32_t tag);
// Frees a block from PoolAllocate. nullptr is ignored.
void PoolFree(void* block);

// Lookaside support. An owner that keeps freed blocks for reuse hands each to PoolKeep instead of
// PoolFree: from then on the block counts as freed (it leaves the accounts) while its memory stays
// with the owner. PoolReuse gives a kept block out again as an allocation of its size and tag: it
// is counted again, zero-filled, and passes through the fault plan like any allocation (nullptr
// when a fault fires; the block then stays kept). PoolDiscard frees a kept block for good.
void PoolKeep(void* block);
void* PoolReuse(void* kept);
void PoolDiscard(void* kept);

struct PoolCounts {
  int64_t blocks = 0;  // live blocks
  int64_t bytes = 0;   // live bytes asked for
  int64_t failures = 0;  // allocations refused so far (injected or real)
};
PoolCounts PoolTotals();
PoolCounts PoolTotalsForTag(uint32_t tag);

// Fault injection. A plan applies to allocations made after it is armed, from any thread, until it
// is disarmed. Fields left at 0 do not apply.
struct PoolFaultPlan {
  uint64_t fail_nth = 0;      // fail the Nth matching allocation from now (1 = the next one)
  bool keep_failing = false;  // with fail_nth: fail that one and every matching one after it
  size_t only_size = 0;       // match only allocations of exactly this size
  uint32_t only_tag = 0;      // match only allocations with this tag
  bool fail_all = false;      // fail every matching allocation
};
void PoolArmFaults(const PoolFaultPlan& plan);
void PoolDisarmFaults();

// Arms a plan for the life of a scope.
class PoolFaultScope {
 public:
  explicit PoolFaultScope(const PoolFaultPlan& plan) { PoolArmFaults(plan); }
  ~PoolFaultScope() { PoolDisarmFaults(); }
  PoolFaultScope(const PoolFaultScope&) = delete;
  PoolFaultScope& operator=(const PoolFaultScope&) = delete;
};

}  // namespace kern
