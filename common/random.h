// Additive lagged-Fibonacci random numbers: 55 words of 30 bits, lags 55 and 24.
//
// Each user owns a RandomState (the driver keeps one per driver record); nothing is shared.
// SeedRandom(s) makes the sequence a function of s alone, which the status record relies on to
// find the password bytes again. NextRandom returns 24 bits (the top 24 of the 30-bit word).
// RandomBetween(lo, hi) returns a value in [lo, hi] by drawing until the low bits of a draw,
// masked to the next power of two (at least 2), fall inside the span; when hi <= lo it returns lo
// without drawing. SeedRandomFromClock seeds from a clock value supplied by the caller (the
// driver's low 32 bits of system time, or a program's calendar seconds), masked to 30 bits.
// A default-constructed state is usable (all zero) but predictable: seed it before use.
#pragma once

#include <cstdint>

namespace kor {

inline constexpr int kRandomWords = 55;

struct RandomState {
  uint32_t x[kRandomWords] = {};
  int j = 0;
  int k = 31;
};

void SeedRandom(RandomState& state, uint32_t seed);
uint32_t NextRandom(RandomState& state);
int RandomBetween(RandomState& state, int lo, int hi);
void SeedRandomFromClock(RandomState& state, uint32_t clockValue);

}  // namespace kor
