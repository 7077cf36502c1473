// Protection state on disk: status records found through storage files, the next-boot code, the
// password and its three tries, and the synchronous sector transfers under them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/status_record.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/NTFuncs.h"
#include "kordrv/enable.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/faulty_backend.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/pool.h"

namespace kor {
namespace {

// Copies the string's bytes with no terminator, so an embedded NUL stays part of the password (the
// "nul\0byte" case passes all 8 bytes).
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A disk image holding two storage files, each with a status record written the way the setup
// program writes it, and a driver that has registered both.
class StatusDisk : public ::testing::Test {
 protected:
  // Stacks the layers file, then fault injector, then disk, then drive record. The driver reaches
  // the image only through faulty_, so fault rules hit its transfers. The tests' own writes and
  // reads go to file_ and never meet a rule.
  void SetUp() override {
    // mkstemp fills in the XXXXXX in place, so the template must be a writable array.
    char path[] = "/tmp/korvane-status-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // 4 << 20 bytes is 8192 sectors, enough for the highest sectors used below (3200 plus a
    // 50-sector run).
    ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
    close(fd);
    path_ = path;
    std::string error;
    file_ = kern::FileBackend::Open(path_, false, &error);
    ASSERT_NE(file_, nullptr) << error;
    faulty_ = std::make_unique<kern::FaultyBackend>(file_.get());
    disk_ = disks_.CreateDisk(faulty_.get(), 2);
    drive_ = NewDriveRecord(&driver_, disk_);
    SetDriveDefaults(drive_);
  }
  // Undoes SetUp in reverse, so status records are dropped while their drive and disk still exist,
  // and the file is closed only after the disk that reads it.
  void TearDown() override {
    DropAllStatusRecords(&driver_);
    ReleaseDriveRecord(drive_);
    disks_.DestroyDisk(disk_);
    file_.reset();
    unlink(path_.c_str());
  }

  // Writes a status record at `sector` and registers a storage file whose runs start there.
  void AddStorageFile(uint32_t sector, const std::string& password, uint8_t code) {
    // The record goes straight into the file, so no fault rule can spoil the fixture.
    uint8_t rec[512] = {};
    auto pw = Bytes(password);
    RandomState rs;
    ASSERT_TRUE(WritePasswordRecord(rec, pw.data(), static_cast<uint32_t>(pw.size()), rs, 7));
    EncodeNextBootCode(code, rec, rs, 9);
    ASSERT_EQ(file_->Write(uint64_t{sector} * 512, rec, 512), kern::STATUS_SUCCESS);
    // Pairs are {length, start}: one sector at `sector`, then 99 from sector + 10. Registering
    // cuts the first two sectors off, so the record lies in `sector`, sector + 10 is reserved too,
    // and {98, sector + 11} is left.
    const uint32_t runs[][2] = {{1, sector}, {99, sector + 10}};
    RunNode* list = NewRunList(runs, 2);
    // Registration comes first so that only the runs left after the cut join the drive's storage.
    ASSERT_NE(RegisterStatusRecord(&driver_, list, disk_), nullptr);
    AppendRunList(drive_, list);
  }
  // Reads around the driver and the fault layer, showing what is really on disk.
  std::vector<uint8_t> RecordAt(uint32_t sector) {
    std::vector<uint8_t> rec(512);
    file_->Read(uint64_t{sector} * 512, rec.data(), 512);
    return rec;
  }
  // Checks the record itself with the shared record code, apart from the driver's try count.
  bool Accepts(uint32_t sector, const std::string& password) {
    auto rec = RecordAt(sector);
    auto pw = Bytes(password);
    RandomState rs;
    return CheckPasswordRecord(rec.data(), pw.data(), static_cast<uint32_t>(pw.size()), rs) ==
           kPasswordMatch;
  }
  int16_t Verify(const std::string& password) {
    auto pw = Bytes(password);
    return VerifyPassword(pw.data(), static_cast<uint32_t>(pw.size()), drive_);
  }
  int16_t Change(const std::string& old_pw, const std::string& new_pw) {
    auto o = Bytes(old_pw), n = Bytes(new_pw);
    return ChangePassword(o.data(), static_cast<uint32_t>(o.size()), n.data(),
                          static_cast<uint32_t>(n.size()), drive_);
  }

  std::string path_;
  std::unique_ptr<kern::FileBackend> file_;
  std::unique_ptr<kern::FaultyBackend> faulty_;
  kern::DiskDriver disks_;
  kern::DeviceObject* disk_ = nullptr;
  KorDriver driver_;
  DriveRecord* drive_ = nullptr;
};

TEST_F(StatusDisk, RegisteringSplitsTheFirstTwoSectorsOffTheStorage) {
  struct Case {
    std::vector<std::array<uint32_t, 2>> runs;  // {length, start}
    std::vector<std::array<uint32_t, 2>> reserved;
    std::vector<std::array<uint32_t, 2>> left;
  };
  const Case cases[] = {
      {{{10, 100}}, {{2, 100}}, {{8, 102}}},
      {{{1, 100}, {5, 200}}, {{1, 100}, {1, 200}}, {{4, 201}}},
      {{{2, 100}, {5, 200}}, {{2, 100}}, {{5, 200}}},
      {{{2, 100}}, {{0, 0}}, {{2, 100}}},  // too small: nothing reserved, nothing cut
  };
  for (const Case& c : cases) {
    KorDriver drv;
    // The {length, start} pairs are handed over as a table of two-word rows.
    RunNode* list = NewRunList(reinterpret_cast<const uint32_t(*)[2]>(c.runs.data()), c.runs.size());
    StatusRecordEntry* e = RegisterStatusRecord(&drv, list, disk_);
    ASSERT_NE(e, nullptr);
    std::vector<std::array<uint32_t, 2>> reserved, left;
    // A case that reserves nothing still yields one zero-length run, which the expectation writes
    // as {0, 0}.
    for (RunNode* r = e->reserved; r != nullptr; r = r->next) reserved.push_back({r->length, r->start});
    uint32_t total = 0;
    for (RunNode* r = list->next; r != nullptr; r = r->next) {
      left.push_back({r->length, r->start});
      total += r->length;
    }
    EXPECT_EQ(reserved, c.reserved);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(list->length, total);
    uint8_t buf[512];
    // Reserved sector 1 exists only when two sectors were reserved, and sector 2 never does. Case
    // 2 traced: {1,100} gives one sector, {5,200} gives the other, leaving {4,201}.
    int16_t expect_last = c.reserved[0][0] == 0 ? KOR_SECTOR_OUT_OF_RANGE : KOR_OK;
    EXPECT_EQ(StatusSectorTransfer(&drv, 1, 0, 0, buf), expect_last);
    EXPECT_EQ(StatusSectorTransfer(&drv, 2, 0, 0, buf), KOR_SECTOR_OUT_OF_RANGE);
    EXPECT_EQ(StatusSectorTransfer(&drv, 0, 0, 1, buf), KOR_SECTOR_IO_FAILED);  // no entry 1
    // Removes the entry for this disk. The run list stays the caller's to free.
    DropStatusRecord(&drv, disk_);
    EXPECT_EQ(drv.status_records, nullptr);
    FreeRunList(list);
  }
  EXPECT_EQ(RegisterStatusRecord(&driver_, nullptr, disk_), nullptr);
}

TEST_F(StatusDisk, TheNextBootCodeDecidesTheCurrentStatusOnce) {
  // Codes as the last registered record holds them, and what the start rule makes of them.
  struct Case {
    uint8_t code;
    int16_t read;
    int16_t evaluated;
  };
  const Case cases[] = {
      {21, KOR_PROTECTED, KOR_PROTECTED},
      {22, KOR_NOT_PROTECTED, KOR_NOT_PROTECTED},
      {23, KOR_RECORD_CODE_23, KOR_UNKNOWN},
      {89, KOR_RECORD_DAMAGED, KOR_UNKNOWN},
  };
  // Files 200 sectors apart keep each one's runs (up to sector + 108) clear of the next. Records
  // land at 1000, 1200, 1400 and 1600.
  uint32_t sector = 1000;
  for (const Case& c : cases) {
    AddStorageFile(sector, "secret1", c.code);
    EXPECT_EQ(ReadNextBootCode(&driver_), c.read) << int{c.code};
    EXPECT_EQ(EvaluateNextBootStatus(&driver_), c.evaluated) << int{c.code};
    sector += 200;
  }
  // The worked damaged record: bytes 10, 20, ..., 70, 65 sum to 345 = 89 mod 256.
  auto rec = RecordAt(1000);
  const uint8_t tail[8] = {10, 20, 30, 40, 50, 60, 70, 65};
  std::memcpy(rec.data() + 504, tail, 8);
  // Sector 1600 holds the last record registered, the one ReadNextBootCode reads.
  file_->Write(uint64_t{1600} * 512, rec.data(), 512);
  EXPECT_EQ(ReadNextBootCode(&driver_), KOR_RECORD_DAMAGED);

  // The start rule: unknown and unprotected are decided again; protected never.
  KorDriver drv;
  // One 50-sector run per file, with records at 3000, 3100 and 3200, decided after each
  // registration in turn.
  const uint32_t r1[][2] = {{50, 3000}}, r2[][2] = {{50, 3100}}, r3[][2] = {{50, 3200}};
  uint8_t rec22[512] = {}, rec21[512] = {};
  RandomState rs;
  EncodeNextBootCode(22, rec22, rs, 1);
  EncodeNextBootCode(21, rec21, rs, 2);
  file_->Write(3000 * 512, rec22, 512);
  file_->Write(3100 * 512, rec21, 512);
  file_->Write(3200 * 512, rec22, 512);
  std::vector<RunNode*> lists;
  for (auto* r : {r1, r2, r3}) {
    lists.push_back(NewRunList(r, 1));
    RegisterStatusRecord(&drv, lists.back(), disk_);
    DecideCurrentStatus(&drv);
    if (lists.size() == 1) {
      EXPECT_EQ(drv.current_status, KOR_NOT_PROTECTED);
    }
  }
  EXPECT_EQ(drv.current_status, KOR_PROTECTED);  // the third (22) did not undo the second (21)
  DropAllStatusRecords(&drv);
  for (RunNode* l : lists) FreeRunList(l);
}

TEST_F(StatusDisk, ThreeWrongPasswordsRefuseEvenTheRightOneUntilTheNextStart) {
  // Two wrong tries, a right one that resets, then three wrong ("", the overlong one, "letmeinX").
  // The fourth call is refused even though it is right.
  AddStorageFile(1000, "letmein", 21);
  EXPECT_EQ(Verify("wrong1"), KOR_BAD_PASSWORD);
  EXPECT_EQ(Verify("wrong2"), KOR_BAD_PASSWORD);
  EXPECT_EQ(Verify("letmein"), KOR_PASSWORD_MATCHES);  // a right one resets the count
  EXPECT_EQ(Verify(""), KOR_BAD_PASSWORD);             // empty: a wrong password, one try used
  EXPECT_EQ(Verify(std::string(100000, 'x')), KOR_BAD_PASSWORD);  // far too long: no hang
  EXPECT_EQ(Verify("letmeinX"), KOR_BAD_PASSWORD);
  EXPECT_EQ(Verify("letmein"), KOR_NO_TRIES_LEFT);
  EXPECT_EQ(drive_->password_tries, 0);
  uint8_t rec_before[512];
  std::memcpy(rec_before, RecordAt(1000).data(), 512);
  int16_t disable = [&] {
    auto pw = Bytes("letmein");
    return DisableNextBoot(pw.data(), 7, drive_);
  }();
  // Disabling goes through the same count and is refused before the record is touched.
  EXPECT_EQ(disable, KOR_NO_TRIES_LEFT);
  EXPECT_EQ(std::memcmp(rec_before, RecordAt(1000).data(), 512), 0);
}

TEST_F(StatusDisk, EnableDisableAndChangeRewriteEveryRecordButCheckTheFirst) {
  AddStorageFile(1000, "first-pw", 22);
  AddStorageFile(2000, "second-pw", 22);
  // Enabling only rewrites the records' codes; the current status is set here by hand.
  driver_.current_status = KOR_NOT_PROTECTED;
  EXPECT_EQ(EnableNextBoot(drive_), KOR_OK);
  EXPECT_EQ(DecodeNextBootCode(RecordAt(1000).data()), 21);
  EXPECT_EQ(DecodeNextBootCode(RecordAt(2000).data()), 21);
  EXPECT_EQ(EvaluateNextBootStatus(&driver_), KOR_PROTECTED);
  EXPECT_EQ(driver_.current_status, KOR_NOT_PROTECTED);  // takes effect at the next start

  auto second = Bytes("second-pw");
  // The second file's password is refused because only the first record is checked.
  EXPECT_EQ(DisableNextBoot(second.data(), 9, drive_), KOR_BAD_PASSWORD);  // only the first counts
  EXPECT_EQ(EvaluateNextBootStatus(&driver_), KOR_PROTECTED);
  auto first = Bytes("first-pw");
  EXPECT_EQ(DisableNextBoot(first.data(), 8, drive_), KOR_OK);
  EXPECT_EQ(EvaluateNextBootStatus(&driver_), KOR_NOT_PROTECTED);

  auto before = RecordAt(1000);
  // Five bytes are refused and six ("sixsix") are accepted. The length check fails before anything
  // is written.
  EXPECT_EQ(Change("first-pw", "five5"), KOR_PASSWORD_TOO_SHORT);
  EXPECT_EQ(Change("first-pw", std::string(300, 'p')), KOR_PASSWORD_UNUSABLE);
  EXPECT_EQ(Change("first-pw", std::string("nul\0byte", 8)), KOR_PASSWORD_UNUSABLE);
  EXPECT_EQ(RecordAt(1000), before);
  EXPECT_EQ(Change("first-pw", "sixsix"), KOR_PASSWORD_CHANGED);
  EXPECT_TRUE(Accepts(1000, "sixsix"));
  EXPECT_TRUE(Accepts(2000, "sixsix"));
  // The same password is written into both, yet each record draws its own random bytes.
  EXPECT_NE(RecordAt(1000), RecordAt(2000));  // each record its own random filling
  EXPECT_EQ(DecodeNextBootCode(RecordAt(1000).data()), 22);  // codes kept as read
  EXPECT_EQ(DecodeNextBootCode(RecordAt(2000).data()), 22);
  EXPECT_EQ(Verify("sixsix"), KOR_PASSWORD_MATCHES);

  // A failing write to the second record is what the operation reports; the first keeps its
  // new contents.
  faulty_->AddRule({.op = kern::FaultRule::kWrite, .first_sector = 2000, .last_sector = 2000});
  // Records are rewritten in order, so the first already holds 21 when the write to sector 2000
  // fails.
  EXPECT_EQ(EnableNextBoot(drive_), KOR_SECTOR_IO_FAILED);
  EXPECT_EQ(DecodeNextBootCode(RecordAt(1000).data()), 21);
  EXPECT_EQ(DecodeNextBootCode(RecordAt(2000).data()), 22);
}

TEST_F(StatusDisk, SectorTransfersReportFailureAndLeaveNothingBehind) {
  uint8_t ok = 9;
  // Pool block count taken first, so a buffer left behind by a failed read would show.
  int64_t before = kern::PoolTotalsForTag(kPoolTag).blocks;
  faulty_->AddRule({.op = kern::FaultRule::kRead, .first_sector = 10, .last_sector = 10});
  // Sectors 8 to 11 include the failing sector 10, so the read fails as a whole. The buffer it
  // allocated is gone again.
  EXPECT_EQ(TransferSectors(&driver_, 8, 4, 0, nullptr, &ok, disk_), nullptr);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(kern::PoolTotalsForTag(kPoolTag).blocks, before);
  uint8_t mine[512];
  // On failure the caller's own buffer still comes back; only ok tells of the failure.
  EXPECT_EQ(TransferSectors(&driver_, 10, 1, 0, mine, &ok, disk_), mine);  // the caller's comes back
  EXPECT_EQ(ok, 0);
  // Without a disk the transfer fails with no buffer.
  EXPECT_EQ(TransferSectors(&driver_, 0, 1, 0, nullptr, &ok, nullptr), nullptr);
  EXPECT_EQ(TransferSectors(&driver_, 0, 0x800000, 0, mine, &ok, disk_), mine);  // too long
  EXPECT_EQ(ok, 0);
  // Reads one sector at 2 past base 100. The buffer is allocated by the call and must be freed
  // with FreeBlock.
  uint8_t* got = ReadSectorsAt(&driver_, 2, 1, 100, nullptr, &ok, disk_);  // sector 102
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(ok, 1);
  FreeBlock(got);
  {
    // Every pool allocation fails inside this scope.
    kern::PoolFaultScope no_memory({.fail_all = true});
    EXPECT_EQ(TransferSectors(&driver_, 0, 1, 0, nullptr, &ok, disk_), nullptr);
    EXPECT_EQ(ReadNextBootCode(&driver_), KOR_NO_RECORD);
  }
}

TEST_F(StatusDisk, ATransferStillPendingAfterTheWaitIsWaitedOutAndReportedTruly) {
  // The wait is counted in 100 ns units: 10 ms is 10,000,000 ns, which is 100,000 units.
  driver_.sector_wait_100ns = 10 * 10'000;  // 10 ms instead of 5 s
  // Turns on progress tracing so the "still pending" message is recorded and can be counted.
  driver_.trace_flags |= kTraceProgress;
  // The write succeeds but only after 200 ms, twenty times the 10 ms wait.
  faulty_->AddRule({.op = kern::FaultRule::kWrite, .status = kern::STATUS_SUCCESS, .delay_ms = 200});
  uint8_t data[512];
  std::memset(data, 0x5C, sizeof data);
  uint8_t ok = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TransferSectors(&driver_, 50, 1, 1, data, &ok, disk_), data);
  // The call keeps waiting past its own timeout until the write completes, and then reports
  // success.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(driver_.trace.Count("still pending"), 1u);
  uint8_t back[512];
  // Confirms the delayed write reached the file.
  file_->Read(50 * 512, back, 512);
  EXPECT_EQ(std::memcmp(back, data, 512), 0);
}

}  // namespace
}  // namespace kor
