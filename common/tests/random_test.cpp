#include "common/random.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace kor {
namespace {

// The generator written as a plain sequence: y[0..54] are the seed words and
// y[n] = (y[n-55] + y[n-24]) mod 2^30; the i-th output is y[55 + i] >> 6.
std::vector<uint32_t> ReferenceOutputs(uint32_t seed, size_t count) {
  std::vector<uint64_t> y = {seed & 0x3FFFFFFFu, 1};
  for (int i = 2; i < 55; ++i) y.push_back((y[i - 2] + y[i - 1]) % (1u << 30));
  std::vector<uint32_t> outputs;
  for (size_t n = 55; outputs.size() < count; ++n) {
    y.push_back((y[n - 55] + y[n - 24]) % (1u << 30));
    outputs.push_back(static_cast<uint32_t>(y[n] >> 6));
  }
  return outputs;
}

bool SameState(const RandomState& a, const RandomState& b) {
  return a.j == b.j && a.k == b.k && std::memcmp(a.x, b.x, sizeof a.x) == 0;
}

TEST(Random, FirstValueAfterSeedZero) {
  // x[31] is the 31st Fibonacci number, 1346269; x[0] is 0.
  RandomState state;
  SeedRandom(state, 0);
  EXPECT_EQ(NextRandom(state), 1346269u >> 6);
}

// Long enough for both indices to wrap several times.
TEST(Random, FollowsTheLaggedSequence) {
  for (uint32_t seed : {0u, 1u, 12345u, 0x3FFFFFFFu, 0xFFFFFFFFu}) {
    RandomState state;
    SeedRandom(state, seed);
    const auto expected = ReferenceOutputs(seed, 300);
    for (size_t i = 0; i < expected.size(); ++i) {
      const uint32_t value = NextRandom(state);
      ASSERT_EQ(value, expected[i]) << "seed " << seed << " draw " << i;
      ASSERT_LT(value, 1u << 24);
    }
  }
}

TEST(Random, ClockSeedKeepsThirtyBits) {
  RandomState fromClock, direct;
  SeedRandomFromClock(fromClock, 0xC0001234);
  SeedRandom(direct, 0x00001234);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(NextRandom(fromClock), NextRandom(direct));
}

TEST(Random, EmptyOrSingleSpanDrawsNothing) {
  const struct { int lo, hi; } cases[] = {{5, 5}, {0, 0}, {-7, -7}, {9, 3}, {INT_MAX, INT_MIN}};
  for (const auto& c : cases) {
    RandomState state;
    SeedRandom(state, 99);
    const RandomState before = state;
    EXPECT_EQ(RandomBetween(state, c.lo, c.hi), c.lo);
    EXPECT_TRUE(SameState(state, before)) << c.lo << ".." << c.hi;
  }
}

// A power-of-two span takes the low bits of one draw; other spans redraw until the masked draw
// fits, so each value equals the first fitting draw of a twin generator.
TEST(Random, BetweenMasksAndRedraws) {
  const struct {
    int lo, hi;
    uint32_t mask;
  } cases[] = {{0, 1, 1},     {0, 255, 255}, {1, 255, 255},
               {0, 503, 511}, {-10, 10, 31}, {100, 102, 3}};
  for (const auto& c : cases) {
    RandomState state, twin;
    SeedRandom(state, 4242);
    SeedRandom(twin, 4242);
    const uint32_t span = static_cast<uint32_t>(c.hi - c.lo + 1);
    for (int i = 0; i < 500; ++i) {
      uint32_t draw;
      do draw = NextRandom(twin) & c.mask;
      while (draw >= span);
      ASSERT_EQ(RandomBetween(state, c.lo, c.hi), c.lo + static_cast<int>(draw))
          << c.lo << ".." << c.hi << " draw " << i;
    }
  }
}

TEST(Random, BetweenIsReproducibleAndCoversItsRange) {
  RandomState first, second, other;
  SeedRandom(first, 777);
  SeedRandom(second, 777);
  SeedRandom(other, 778);
  std::vector<int> hits(504);
  int differences = 0;
  for (int i = 0; i < 20000; ++i) {
    const int value = RandomBetween(first, 0, 503);
    ASSERT_EQ(RandomBetween(second, 0, 503), value);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 503);
    ++hits[static_cast<size_t>(value)];
    differences += RandomBetween(other, 0, 503) != value;
  }
  for (size_t position = 0; position < hits.size(); ++position) {
    EXPECT_GT(hits[position], 0) << "position " << position << " never drawn";
  }
  EXPECT_GT(differences, 19000);
}

}  // namespace
}  // namespace kor
