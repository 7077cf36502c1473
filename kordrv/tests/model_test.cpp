// A randomized model of the engine: threads issue random reads and writes (random lengths, some
// across area boundaries) against a shadow copy of what the disk should hold; then the machine
// restarts with an empty map and every sector of the disk is checked. Every home keeps the offset
// in 4 KiB of the sectors it holds.
//
// Each thread works in a slice of its own, so the shadow needs no lock; the area boundaries lie
// inside the slices so requests cross them. Storage-run sectors are scratch: what they read
// before the workload writes them is unknown, and after the restart they are not checked.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "kordrv/tests/fixture.h"

namespace kor {
namespace {

using testing::ProtectedDisk;
using testing::StampOf;

constexpr uint32_t kSectors = 64 * 1024;
constexpr int kThreads = 4;

struct Model {
  std::vector<uint32_t> stamp;  // expected stamp per sector
  std::vector<bool> known;      // false for storage-run sectors not yet written
};

bool InRuns(const HandLayout& l, uint32_t s) {
  for (const auto& r : l.runs) {
    if (s >= r.start && s - r.start < r.length) return true;
  }
  return false;
}

bool Protected(const HandLayout& l, uint32_t s) {
  for (const auto& a : l.areas) {
    if (s >= a.start && s <= a.end) return true;
  }
  return false;
}

struct Outcome {
  uint64_t writes_ok = 0, writes_refused = 0, reads = 0;
};

void Workload(ProtectedDisk* disk, const HandLayout& l, Model* m, int t, uint32_t seed,
              Outcome* out) {
  std::minstd_rand rng(seed * 131 + static_cast<uint32_t>(t));
  const uint32_t lo = kSectors / kThreads * static_cast<uint32_t>(t);
  const uint32_t hi = lo + kSectors / kThreads;  // exclusive
  for (int i = 0; i < 400; ++i) {
    uint32_t n = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? 128 : 16));
    uint32_t first = lo + static_cast<uint32_t>(rng() % (hi - lo - n));
    if (rng() % 3 != 0) {
      uint32_t salt = static_cast<uint32_t>(rng()) | 1;
      auto data = testing::Stamped(first, n, salt);
      kern::Status s = disk->Write(first, data);
      if (s == kern::STATUS_SUCCESS) {
        ++out->writes_ok;
        for (uint32_t k = 0; k < n; ++k) {
          m->stamp[first + k] = (first + k) ^ salt;
          m->known[first + k] = true;
        }
      } else {
        ASSERT_EQ(s, kern::STATUS_MEDIA_WRITE_PROTECTED) << "write " << n << "@" << first;
        ++out->writes_refused;
      }
    } else {
      std::vector<uint8_t> got;
      ASSERT_EQ(disk->Read(first, n, &got), kern::STATUS_SUCCESS);
      ++out->reads;
      for (uint32_t k = 0; k < n; ++k) {
        if (!m->known[first + k]) continue;
        ASSERT_EQ(StampOf(&got[size_t{k} * 512]), m->stamp[first + k])
            << "sector " << first + k << " read " << n << "@" << first;
      }
    }
  }
  (void)l;
}

void RunModel(const HandLayout& layout, uint32_t seed, Outcome* total) {
  ProtectedDisk disk(kSectors, 2);
  Model m;
  m.stamp.resize(kSectors);
  m.known.assign(kSectors, true);
  for (uint32_t s = 0; s < kSectors; ++s) {
    m.stamp[s] = s;
    if (InRuns(layout, s)) m.known[s] = false;
  }
  ASSERT_TRUE(disk.Boot(layout));
  std::vector<Outcome> outs(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back(Workload, &disk, std::cref(layout), &m, t, seed, &outs[t]);
  }
  for (auto& t : ts) t.join();
  for (const auto& o : outs) {
    total->writes_ok += o.writes_ok;
    total->writes_refused += o.writes_refused;
    total->reads += o.reads;
  }
  DriveRecord* d = disk.drive();
  EXPECT_LE(d->sectors_used, d->storage_runs->length);
  for (const auto& e : testing::MapOf(d)) {
    ASSERT_EQ(e[2] % 8, e[0] % 8) << "home " << e[2] << " of " << e[0] << "-" << e[1];
  }

  // The next start: protected sectors are back, the rest is as last written.
  ASSERT_TRUE(disk.Boot(layout));
  for (uint32_t s = 0; s < kSectors; s += 256) {
    std::vector<uint8_t> got;
    ASSERT_EQ(disk.Read(s, 256, &got), kern::STATUS_SUCCESS);
    for (uint32_t k = 0; k < 256; ++k) {
      uint32_t sector = s + k;
      if (InRuns(layout, sector)) continue;
      uint32_t expect = Protected(layout, sector) ? sector : m.stamp[sector];
      ASSERT_EQ(StampOf(&got[size_t{k} * 512]), expect) << "sector " << sector << " after restart";
      ASSERT_EQ(disk.RawStamp(sector), expect) << "sector " << sector << " on the disk";
    }
  }
}

// Areas whose boundaries fall inside every thread's slice; storage runs inside two of them.
HandLayout Layout(uint32_t run_length) {
  HandLayout l;
  l.areas = {{0, 62, 0}, {2000, 9000, 7}, {15000, 30000, 0x0C}, {33000, 47000, 7},
             {50000, 60000, 7}};
  l.runs = {{20000, run_length}, {52000, run_length}, {36000, run_length}};
  return l;
}

TEST(Model, RandomWorkloadMatchesTheShadowAndRestartRestores) {
  // Once with coarse tables (4096-sector buckets, 32-sector bitmap cells: long walks within a
  // bucket), once with host-sized ones (fine tables with long stretches of empty buckets).
  HandLayout coarse = Layout(8000);
  coarse.table_limits = TableLimits{.bitmap_bytes = 256, .bucket_bytes = 16 * 12};
  HandLayout host_sized = Layout(8000);
  host_sized.host_tables = HostTableCaps{};
  for (const HandLayout& layout : {coarse, host_sized}) {
    SCOPED_TRACE(layout.table_limits.has_value() ? "coarse tables" : "host-sized tables");
    Outcome o;
    RunModel(layout, 1, &o);
    EXPECT_GT(o.writes_ok, 1000u);
    EXPECT_EQ(o.writes_refused, 0u);
  }
}

TEST(Model, RandomWorkloadWithStorageThatRunsOut) {
  Outcome o;
  RunModel(Layout(300), 2, &o);
  EXPECT_GT(o.writes_refused, 0u);  // the storage did run out
  EXPECT_GT(o.writes_ok, 100u);
}

}  // namespace
}  // namespace kor
