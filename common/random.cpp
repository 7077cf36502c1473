/*
 * Draws from a 55-word ring: each draw adds the words at j and k, keeps 30 bits, stores the sum at
 * j and steps both indices.
 */
#include "common/random.h"

namespace kor {

namespace {

constexpr uint32_t kWordMask = 0x3FFFFFFF;

int Advance(int index) {
  return index == kRandomWords - 1 ? 0 : index + 1;
}

}  // namespace

void SeedRandom(RandomState& state, uint32_t seed) {
  state.j = 0;
  state.k = 31;
  state.x[0] = seed;
  state.x[1] = 1;
  // Words 2..54 each sum the two before them, so the whole ring depends on the seed alone.
  for (int i = 2; i < kRandomWords; ++i) state.x[i] = (state.x[i - 2] + state.x[i - 1]) & kWordMask;
}

uint32_t NextRandom(RandomState& state) {
  const uint32_t value = (state.x[state.k] + state.x[state.j]) & kWordMask;
  state.x[state.j] = value;
  state.j = Advance(state.j);
  state.k = Advance(state.k);
  return value >> 6;
}

int RandomBetween(RandomState& state, int lo, int hi) {
  // Computed in 64 bits so that no pair of int bounds can overflow.
  const int64_t span = int64_t{hi} - lo + 1;
  if (span <= 1) return lo;
  // Grows to the smallest all-ones mask reaching span-1: span 6 gives mask 7, and draws of 6 or 7
  // are retried.
  int64_t mask = 1;
  while (mask + 1 < span) mask = (mask << 1) | 1;
  int64_t draw;
  do {
    draw = NextRandom(state) & mask;
  } while (draw >= span);
  return static_cast<int>(lo + draw);
}

void SeedRandomFromClock(RandomState& state, uint32_t clockValue) {
  SeedRandom(state, clockValue & kWordMask);
}

}  // namespace kor
