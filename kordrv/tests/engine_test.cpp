// The redirection engine on a disk in memory: where pieces go, what the map holds, how storage
// runs out and how failures come back to the caller.
#include <gtest/gtest.h>

#include <array>

#include "kordrv/tests/fixture.h"

namespace kor {
namespace {

using testing::MapOf;
using testing::ProtectedDisk;
using testing::Stamped;
using testing::StampOf;

// One protected area 100-9999 holding the storage run 5000+100, unprotected sectors after it.
HandLayout ExampleLayout() {
  HandLayout l;
  l.areas = {{100, 9999, 7}};
  l.runs = {{5000, 100}};
  return l;
}

// Checks that `data` read at `sector` holds the stamps first..first+n-1 of `salt`.
void ExpectStamps(const std::vector<uint8_t>& data, uint32_t first, uint32_t salt,
                  const char* what) {
  for (size_t s = 0; s < data.size() / 512; ++s) {
    ASSERT_EQ(StampOf(&data[s * 512]), (first + static_cast<uint32_t>(s)) ^ salt)
        << what << " sector " << first + s;
  }
}

// Sends a transfer of `buffer` built beforehand while every pool allocation fails: a piece
// request the filter needed would fail it with STATUS_MEDIA_WRITE_PROTECTED.
kern::IoStatusBlock SendWithoutAllocations(ProtectedDisk* disk, uint8_t major, uint32_t sector,
                                           std::vector<uint8_t>* buffer) {
  kern::Event done(kern::EventKind::kNotification, false);
  kern::IoStatusBlock sb;
  kern::Request* r = kern::BuildSynchronousTransfer(
      major, disk->stack()->top(), buffer->data(), static_cast<uint32_t>(buffer->size()),
      uint64_t{sector} * 512, &done, &sb);
  EXPECT_NE(r, nullptr);
  if (r == nullptr) return {kern::STATUS_INSUFFICIENT_RESOURCES, 0};
  kern::PoolFaultScope nothing({.fail_all = true});
  kern::CallDevice(disk->stack()->top(), r);
  done.Wait();
  return sb;
}

TEST(Engine, WorkedExampleSplitsRequestsAtAreaAndEntryBoundaries) {
  for (int workers : {0, 2}) {
    ProtectedDisk disk(20000, workers);
    ASSERT_TRUE(disk.Boot(ExampleLayout()));
    DriveRecord* d = disk.drive();

    // 8 sectors at 1000 go to 5000-5007.
    ASSERT_EQ(disk.Write(1000, Stamped(1000, 8, 0xA)), kern::STATUS_SUCCESS);
    EXPECT_EQ(MapOf(d), (std::vector<std::array<uint32_t, 3>>{{1000, 1007, 5000}}));
    EXPECT_EQ(d->next_free_sector, 5008u);
    EXPECT_EQ(d->sectors_left, 92u);
    EXPECT_EQ(d->sectors_used, 8u);
    EXPECT_EQ(disk.RawStamp(1000), 1000u);        // the protected sector is untouched
    EXPECT_EQ(disk.RawStamp(5000), 1000u ^ 0xA);  // its data is at its home

    // 16 sectors at 996: three pieces, two new entries around the existing one, each home
    // with its sector's offset in 4 KiB (996-999 skip 5008-5011).
    uint64_t before = disk.LowerTransfers();
    ASSERT_EQ(disk.Write(996, Stamped(996, 16, 0xB)), kern::STATUS_SUCCESS);
    EXPECT_EQ(disk.LowerTransfers() - before, 3u);
    EXPECT_EQ(MapOf(d), (std::vector<std::array<uint32_t, 3>>{
                            {996, 999, 5012}, {1000, 1007, 5000}, {1008, 1011, 5016}}));

    // Reads: 20 at 990 in four pieces, 30 at 1005 in three.
    struct ReadCase {
      uint32_t sector, count;
      uint64_t pieces;
    };
    for (ReadCase rc : {ReadCase{990, 20, 4}, ReadCase{1005, 30, 3}}) {
      std::vector<uint8_t> got;
      uintptr_t info = 0;
      before = disk.LowerTransfers();
      ASSERT_EQ(disk.Read(rc.sector, rc.count, &got, &info), kern::STATUS_SUCCESS);
      EXPECT_EQ(disk.LowerTransfers() - before, rc.pieces) << rc.sector;
      EXPECT_EQ(info, rc.count * 512u);
      for (uint32_t s = 0; s < rc.count; ++s) {
        uint32_t sector = rc.sector + s;
        uint32_t expect = sector >= 996 && sector <= 1011 ? sector ^ 0xB : sector;
        ASSERT_EQ(StampOf(&got[s * 512]), expect) << "sector " << sector;
      }
    }
    // Where the data lies: 996-999 at 5012-5015, 1008-1011 at 5016-5019.
    EXPECT_EQ(disk.RawStamp(5012), 996u ^ 0xB);
    EXPECT_EQ(disk.RawStamp(5019), 1011u ^ 0xB);
  }
}

TEST(Engine, WritesStraddlingAnAreaEndAndARunEndAreSplit) {
  ProtectedDisk disk(20000, 0);
  HandLayout l;
  l.areas = {{100, 1999, 7}, {4000, 9999, 7}};
  l.runs = {{5000, 10}, {6000, 100}};
  ASSERT_TRUE(disk.Boot(l));
  // 1996-2003: the first four redirected, the last four in place.
  ASSERT_EQ(disk.Write(1996, Stamped(1996, 8, 0xC)), kern::STATUS_SUCCESS);
  EXPECT_EQ(disk.RawStamp(1996), 1996u);
  EXPECT_EQ(disk.RawStamp(2000), 2000u ^ 0xC);
  EXPECT_EQ(disk.RawStamp(5004), 1996u ^ 0xC);  // 5000-5003 skipped: 1996 is 4 into its 4 KiB
  // 16 sectors with 2 left in the first run: 2 there, the rest from the next run, 2 into it.
  ASSERT_EQ(disk.Write(296, Stamped(296, 16, 0xD)), kern::STATUS_SUCCESS);
  EXPECT_EQ(MapOf(disk.drive()), (std::vector<std::array<uint32_t, 3>>{
                                     {296, 297, 5008}, {298, 311, 6002}, {1996, 1999, 5004}}));
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.Read(292, 24, &got), kern::STATUS_SUCCESS);
  for (uint32_t s = 0; s < 24; ++s) {
    uint32_t sector = 292 + s;
    ASSERT_EQ(StampOf(&got[s * 512]), sector >= 296 && sector < 312 ? sector ^ 0xD : sector);
  }
}

TEST(Engine, ExhaustedStorageFailsFreshWritesOnly) {
  ProtectedDisk disk(20000, 0);
  HandLayout l = ExampleLayout();
  l.runs = {{5000, 10}};
  ASSERT_TRUE(disk.Boot(l));
  DriveRecord* d = disk.drive();
  ASSERT_EQ(disk.Write(1000, Stamped(1000, 4, 1)), kern::STATUS_SUCCESS);
  EXPECT_EQ(d->sectors_left, 6u);
  // More than the final run has left fails and takes nothing; exactly what it has left uses it up.
  // (2004 keeps the offset in 4 KiB of the next free sector, 5004: its home needs no skip.)
  EXPECT_EQ(disk.Write(2004, Stamped(2004, 7, 2)), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(d->sectors_left, 6u);
  EXPECT_EQ(disk.Write(2004, Stamped(2004, 6, 2)), kern::STATUS_SUCCESS);
  EXPECT_EQ(d->next_free_sector, 0xFFFFFFFFu);
  EXPECT_EQ(d->sectors_used, 10u);
  EXPECT_EQ(disk.Write(3000, Stamped(3000, 1, 3)), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(disk.RawStamp(2004), 2004u);
  EXPECT_EQ(disk.RawStamp(5009), 2009u ^ 2);
  EXPECT_EQ(disk.Write(2004, Stamped(2004, 6, 4)), kern::STATUS_SUCCESS);  // a rewrite
  // Rewrites of redirected sectors, reads, and writes outside protection go on.
  EXPECT_EQ(disk.Write(1000, Stamped(1000, 4, 4)), kern::STATUS_SUCCESS);
  EXPECT_EQ(disk.Write(15000, Stamped(15000, 4, 5)), kern::STATUS_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.Read(998, 8, &got), kern::STATUS_SUCCESS);
  ExpectStamps({got.begin(), got.begin() + 1024}, 998, 0, "untouched");
  ExpectStamps({got.begin() + 1024, got.begin() + 3072}, 1000, 4, "rewritten");
  EXPECT_EQ(d->sectors_used, 10u);
}

// Storage reported free (total less used, as the storage query answers) is what can still be
// written: fresh writes of mixed sizes over several runs succeed exactly while they fit, and the
// last of it can be written to the end.
TEST(Engine, StorageReportedFreeCanBeWritten) {
  ProtectedDisk disk(20000, 0);
  HandLayout l = ExampleLayout();
  // Runs of whole 4 KiB, and writes that keep the offset in 4 KiB of the next free sector: no
  // home needs a skip, so every sector reported free is one a write can have.
  l.runs = {{5000, 16}, {6000, 40}, {7000, 64}};
  ASSERT_TRUE(disk.Boot(l));
  DriveRecord* d = disk.drive();
  const auto free = [&] { return d->storage_runs->length - d->sectors_used; };
  ASSERT_EQ(free(), 120u);
  struct Written {
    uint32_t first, count, salt;
  };
  std::vector<Written> written;
  uint32_t base = 1000, salt = 1;
  const auto write = [&](uint32_t count) {
    const uint32_t at = base + (d->next_free_sector & (kHomeAlignSectors - 1));
    const kern::Status s = disk.Write(at, Stamped(at, count, salt));
    if (s == kern::STATUS_SUCCESS) written.push_back({at, count, salt});
    base += 200;
    ++salt;
    return s;
  };
  int refused = 0;
  for (uint32_t count : {3u, 8u, 1u, 30u, 90u, 16u, 17u, 50u, 1u, 12u, 9u, 2u}) {
    SCOPED_TRACE(::testing::Message() << count << " sectors with " << free() << " free");
    const uint32_t before = free();
    if (count <= before) {
      ASSERT_EQ(write(count), kern::STATUS_SUCCESS);
      EXPECT_EQ(free(), before - count);
    } else {
      // What a refused write took from runs before the final one is gone (and counted used).
      EXPECT_EQ(write(count), kern::STATUS_MEDIA_WRITE_PROTECTED);
      EXPECT_LE(free(), before);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 2);
  ASSERT_GT(free(), 0u);
  ASSERT_EQ(write(free()), kern::STATUS_SUCCESS);
  EXPECT_EQ(free(), 0u);
  EXPECT_EQ(write(1), kern::STATUS_MEDIA_WRITE_PROTECTED);
  for (const Written& w : written) {
    std::vector<uint8_t> got;
    ASSERT_EQ(disk.Read(w.first, w.count, &got), kern::STATUS_SUCCESS);
    ExpectStamps(got, w.first, w.salt, "written");
  }
}

TEST(Engine, SectorsOfAFailedFirstWriteStillRead) {
  // The write's first piece gets the first run, the second finds the last one too small: the
  // map is empty again, while the bitmap still marks the first piece's chunks.
  ProtectedDisk disk(20000, 0);
  HandLayout l = ExampleLayout();
  l.runs = {{5000, 10}, {6000, 10}};
  ASSERT_TRUE(disk.Boot(l));
  EXPECT_EQ(disk.Write(2000, Stamped(2000, 25, 2)), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(disk.drive()->lowest_entry, kNoNode);
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.Read(1996, 20, &got), kern::STATUS_SUCCESS);
  ExpectStamps(got, 1996, 0, "in place");
  // The final run kept what the failed write could not use.
  EXPECT_EQ(disk.drive()->sectors_left, 10u);
  EXPECT_EQ(disk.Write(2000, Stamped(2000, 1, 3)), kern::STATUS_SUCCESS);
  ASSERT_EQ(disk.Read(1999, 3, &got), kern::STATUS_SUCCESS);
  ExpectStamps({got.begin(), got.begin() + 512}, 1999, 0, "in place");
  ExpectStamps({got.begin() + 512, got.begin() + 1024}, 2000, 3, "written");
  ExpectStamps({got.begin() + 1024, got.end()}, 2001, 0, "in place");
  EXPECT_EQ(disk.Write(15000, Stamped(15000, 4, 5)), kern::STATUS_SUCCESS);
}

TEST(Engine, ARequestThatFailsWhileMappingTakesItsEntriesOutAgain) {
  ProtectedDisk disk(20000, 0);
  HandLayout l = ExampleLayout();
  l.runs = {{5000, 9}};
  ASSERT_TRUE(disk.Boot(l));
  ASSERT_EQ(disk.Write(1002, Stamped(1002, 2, 1)), kern::STATUS_SUCCESS);
  ASSERT_EQ(disk.Write(1006, Stamped(1006, 2, 1)), kern::STATUS_SUCCESS);
  auto map_before = MapOf(disk.drive());
  // 1000-1009: fresh pieces at 1000 and 1004 get entries, then 1008 finds the storage gone.
  uint64_t before = disk.LowerTransfers();
  EXPECT_EQ(disk.Write(1000, Stamped(1000, 10, 2)), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(disk.LowerTransfers(), before);  // no piece was sent
  EXPECT_EQ(MapOf(disk.drive()), map_before);
  EXPECT_EQ(disk.drive()->buckets[1000 >> disk.drive()->table_shift].entry, kNoNode);
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.Read(1000, 10, &got), kern::STATUS_SUCCESS);
  for (uint32_t s = 0; s < 10; ++s) {
    uint32_t sector = 1000 + s;
    bool written = (sector >= 1002 && sector < 1004) || (sector >= 1006 && sector < 1008);
    ASSERT_EQ(StampOf(&got[s * 512]), written ? sector ^ 1 : sector) << sector;
  }

  // The same on an empty map, failing for want of a piece request: the map is empty again, and
  // its sectors can be written and read as if nothing had happened.
  ASSERT_TRUE(disk.Boot(ExampleLayout()));
  auto straddling = Stamped(9996, 8, 3);  // half inside the area, half after it
  EXPECT_EQ(SendWithoutAllocations(&disk, kern::kMajorWrite, 9996, &straddling).status,
            kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(disk.drive()->lowest_entry, kNoNode);
  ASSERT_EQ(disk.Read(9996, 8, &got), kern::STATUS_SUCCESS);
  ExpectStamps(got, 9996, 0, "after the failure");
  ASSERT_EQ(disk.Write(9996, straddling), kern::STATUS_SUCCESS);
  ASSERT_EQ(disk.Read(9996, 8, &got), kern::STATUS_SUCCESS);
  ExpectStamps(got, 9996, 3, "written again");
  EXPECT_EQ(disk.RawStamp(9996), 9996u);
}

TEST(Engine, PiecesFailingBelowFailTheRequestWithTheirStatus) {
  ProtectedDisk disk(20000, 2);
  ASSERT_TRUE(disk.Boot(ExampleLayout()));
  ASSERT_EQ(disk.Write(1000, Stamped(1000, 4, 1)), kern::STATUS_SUCCESS);
  disk.faults().AddRule({.op = kern::FaultRule::kAny, .status = kern::STATUS_IO_DEVICE_ERROR});
  int64_t live = kern::LiveRequests();
  std::vector<uint8_t> got;
  uintptr_t info = 1;
  // Three pieces (in place, redirected, in place), all failing.
  EXPECT_EQ(disk.Read(998, 8, &got, &info), kern::STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(disk.Write(2000, Stamped(2000, 4, 1)), kern::STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(kern::LiveRequests(), live);
  disk.faults().ClearRules();
  // One failing piece among good ones still fails the whole request.
  disk.faults().AddRule({.op = kern::FaultRule::kRead, .first_sector = 5000, .last_sector = 5000});
  EXPECT_EQ(disk.Read(998, 8, &got, &info), kern::STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(info, 0u);
}

TEST(Engine, OnePieceRequestsGoDownAsThemselvesWithTheLowerOutcome) {
  // Nothing is allocated for them, and they get the lower device's status and information.
  struct Case {
    const char* name;
    uint8_t major;
    uint32_t sector;
    bool failing_below;
  };
  const Case cases[] = {
      {"read untouched", kern::kMajorRead, 2000, false},
      {"read redirected", kern::kMajorRead, 1000, false},
      {"rewrite", kern::kMajorWrite, 1000, false},
      {"fresh write", kern::kMajorWrite, 3000, false},
      {"write outside protection", kern::kMajorWrite, 15000, false},
      {"read redirected, failing below", kern::kMajorRead, 1000, true},
      {"fresh write, failing below", kern::kMajorWrite, 4000, true},
  };
  for (int workers : {0, 2}) {
    ProtectedDisk disk(20000, workers);
    ASSERT_TRUE(disk.Boot(ExampleLayout()));
    ASSERT_EQ(disk.Write(1000, Stamped(1000, 8, 1)), kern::STATUS_SUCCESS);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (workers == 0 ? ", inline" : ", workers"));
      const uint32_t salt = c.major == kern::kMajorWrite ? 2 : 1;
      auto buffer = c.major == kern::kMajorWrite ? Stamped(c.sector, 8, salt)
                                                 : std::vector<uint8_t>(4096, 0xEE);
      if (c.failing_below) {
        disk.faults().AddRule({.op = kern::FaultRule::kAny, .status = kern::STATUS_IO_DEVICE_ERROR});
      }
      const uint64_t transfers = disk.LowerTransfers();
      const int64_t live = kern::LiveRequests();
      const kern::IoStatusBlock sb = SendWithoutAllocations(&disk, c.major, c.sector, &buffer);
      disk.faults().ClearRules();
      EXPECT_EQ(disk.LowerTransfers(), transfers + 1);
      EXPECT_EQ(kern::LiveRequests(), live);
      if (c.failing_below) {
        EXPECT_EQ(sb.status, kern::STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(sb.information, 0u);
        continue;
      }
      EXPECT_EQ(sb.status, kern::STATUS_SUCCESS);
      EXPECT_EQ(sb.information, 4096u);
      std::vector<uint8_t> got;
      ASSERT_EQ(disk.Read(c.sector, 8, &got), kern::STATUS_SUCCESS);
      const bool redirected = c.sector == 1000 || c.major == kern::kMajorWrite;
      ExpectStamps(got, c.sector, redirected ? salt : 0, "read back");
      if (c.major == kern::kMajorRead) {
        EXPECT_EQ(buffer, got);
      } else if (c.sector < 10000) {
        EXPECT_EQ(disk.RawStamp(c.sector), c.sector);  // redirected: the sector itself is kept
      }
    }
  }
}

TEST(Engine, PiecesThatContinueEachOtherBelowGoDownAsOne) {
  // A stream written in three requests has three extents whose homes continue each other
  // (5000, 5008, 5016); 2000 is elsewhere (5024).
  struct Case {
    uint8_t major;
    uint32_t sector, count;
    uint64_t transfers;
  };
  const Case cases[] = {
      {kern::kMajorRead, 1000, 20, 1},   // the three extents
      {kern::kMajorRead, 1012, 8, 1},    // across the second and third
      {kern::kMajorWrite, 1004, 16, 1},  // a rewrite across all three
      {kern::kMajorRead, 996, 24, 2},    // in place, then the three
      {kern::kMajorRead, 1016, 8, 2},    // the third, then in place
      {kern::kMajorRead, 1016, 992, 3},  // the third, in place, 2000's extent
  };
  for (int workers : {0, 2}) {
    ProtectedDisk disk(20000, workers);
    ASSERT_TRUE(disk.Boot(ExampleLayout()));
    ASSERT_EQ(disk.Write(1000, Stamped(1000, 8, 1)), kern::STATUS_SUCCESS);
    ASSERT_EQ(disk.Write(1008, Stamped(1008, 8, 1)), kern::STATUS_SUCCESS);
    ASSERT_EQ(disk.Write(1016, Stamped(1016, 4, 1)), kern::STATUS_SUCCESS);
    ASSERT_EQ(disk.Write(2000, Stamped(2000, 8, 1)), kern::STATUS_SUCCESS);
    ASSERT_EQ(MapOf(disk.drive()), (std::vector<std::array<uint32_t, 3>>{{1000, 1007, 5000},
                                                                         {1008, 1015, 5008},
                                                                         {1016, 1019, 5016},
                                                                         {2000, 2007, 5024}}));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + "@" + std::to_string(c.sector) +
                   (c.major == kern::kMajorWrite ? " write" : " read"));
      const uint64_t before = disk.LowerTransfers();
      std::vector<uint8_t> got;
      if (c.major == kern::kMajorWrite) {
        ASSERT_EQ(disk.Write(c.sector, Stamped(c.sector, c.count, 1)), kern::STATUS_SUCCESS);
      } else {
        ASSERT_EQ(disk.Read(c.sector, c.count, &got), kern::STATUS_SUCCESS);
      }
      EXPECT_EQ(disk.LowerTransfers() - before, c.transfers);
      ASSERT_EQ(disk.Read(c.sector, c.count, &got), kern::STATUS_SUCCESS);
      for (uint32_t k = 0; k < c.count; ++k) {
        const uint32_t sector = c.sector + k;
        const bool written = (sector >= 1000 && sector < 1020) || (sector >= 2000 && sector < 2008);
        ASSERT_EQ(StampOf(&got[size_t{k} * 512]), written ? sector ^ 1 : sector) << sector;
      }
    }
    EXPECT_EQ(disk.RawStamp(1004), 1004u);  // the rewrite went to the homes
    EXPECT_EQ(disk.RawStamp(5004), 1004u ^ 1);
  }
}

TEST(Engine, PassThroughAndRefusals) {
  ProtectedDisk disk(20000, 0);
  HandLayout l = ExampleLayout();
  l.status = KOR_NOT_PROTECTED;
  ASSERT_TRUE(disk.Boot(l));
  // Status 0x23: the write lands on the protected sector itself and nothing is mapped.
  ASSERT_EQ(disk.Write(1000, Stamped(1000, 4, 7)), kern::STATUS_SUCCESS);
  EXPECT_EQ(disk.RawStamp(1000), 1000u ^ 7);
  EXPECT_EQ(disk.drive()->lowest_entry, kNoNode);

  ASSERT_TRUE(disk.Boot(ExampleLayout()));
  std::vector<uint8_t> buf(1024, 1);
  struct Case {
    uint32_t length;
    uint64_t offset;
    kern::Status expect;
  };
  const Case cases[] = {
      {100, 1000 * 512, kern::STATUS_INVALID_PARAMETER},       // under a sector: passed down
      {600, 1000 * 512, kern::STATUS_INVALID_PARAMETER},       // a trailing part sector
      {512, 1000 * 512 + 3, kern::STATUS_INVALID_PARAMETER},   // not on a sector boundary
      {1024, (uint64_t{1} << 41) - 512, kern::STATUS_INVALID_PARAMETER},  // across sector 2^32
      {512, uint64_t{1} << 41, kern::STATUS_INVALID_PARAMETER},  // past 2^32: the disk refuses
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kern::TransferAndWait(kern::kMajorWrite, disk.stack()->top(), buf.data(), c.length,
                                    c.offset),
              c.expect)
        << c.length << "@" << c.offset;
  }
  EXPECT_EQ(disk.RawStamp(1000), 1000u ^ 7);  // as the unprotected boot left it
  EXPECT_EQ(disk.drive()->lowest_entry, kNoNode);

  disk.stack()->ext()->drive = nullptr;  // a filter that lost its drive record
  EXPECT_EQ(disk.Write(1000, Stamped(1000, 1, 0)), kern::STATUS_INSUFFICIENT_RESOURCES);
  disk.stack()->ext()->drive = disk.drive();
}

TEST(Engine, LayoutsThatCouldMisdirectWritesAreRefused) {
  ProtectedDisk disk(20000, 0);
  struct Case {
    std::vector<HandLayout::Area> areas;
    std::vector<HandLayout::Run> runs;
    const char* message;
  };
  const Case cases[] = {
      {{{100, 999, 7}}, {{5000, 10}}, "does not lie inside one protected area"},
      {{{100, 30000, 7}}, {{5000, 10}}, "past the end of the disk"},
      {{{100, 9999, 7}}, {{19995, 10}}, "past the end of the disk"},
      {{{100, 9999, 7}}, {{5000, 10}, {5005, 10}}, "overlap"},
      {{{100, 999, 7}, {500, 9999, 7}}, {{5000, 10}}, "overlap"},
  };
  for (const Case& c : cases) {
    HandLayout l;
    l.areas = c.areas;
    l.runs = c.runs;
    std::string error;
    EXPECT_FALSE(disk.Boot(l, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Engine, PowerOffForgetsTheMapAndLeaksNothing) {
  kern::PoolCounts before = kern::PoolTotals();
  int64_t live = kern::LiveRequests();
  {
    ProtectedDisk disk(20000, 2);
    ASSERT_TRUE(disk.Boot(ExampleLayout()));
    ASSERT_EQ(disk.Write(1000, Stamped(1000, 64, 9)), kern::STATUS_SUCCESS);
    ASSERT_TRUE(disk.Boot(ExampleLayout()));  // the next start
    EXPECT_EQ(disk.drive()->lowest_entry, kNoNode);
    std::vector<uint8_t> got;
    ASSERT_EQ(disk.Read(1000, 64, &got), kern::STATUS_SUCCESS);
    ExpectStamps(got, 1000, 0, "after restart");
  }
  EXPECT_EQ(kern::PoolTotals().blocks, before.blocks);
  EXPECT_EQ(kern::PoolTotals().bytes, before.bytes);
  EXPECT_EQ(kern::LiveRequests(), live);
}

}  // namespace
}  // namespace kor
