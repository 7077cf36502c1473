// The control interface seen from a user program: enciphered command records sent with
// IOCTL_KOR_REQUEST to the top of a protected disk's stack, and the layout requests it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "common/status_record.h"
#include "kordrv/control_interface.h"
#include "kordrv/enable.h"
#include "kordrv/tests/fixture.h"

namespace kor {
namespace {

using testing::ProtectedDisk;

// What one device-control request came back with: its final status, its information count and the
// caller's buffer after the driver is done with it.
struct Answer {
  kern::Status status;
  uintptr_t information;
  std::vector<uint8_t> buffer;  // what the caller's buffer holds afterwards
};

// The same buffer serves as input and output, with separate lengths `in` and `out`. The request is
// built to signal `done` and fill `sb`, so the call is waited out before the buffer copy is
// returned.
Answer Send(kern::DeviceObject* top, uint32_t code, std::vector<uint8_t> buffer, uint32_t in,
            uint32_t out) {
  kern::Event done(kern::EventKind::kNotification, false);
  kern::IoStatusBlock sb;
  kern::Request* r = kern::BuildDeviceControl(code, top, buffer.data(), in, out, &done, &sb);
  kern::CallDevice(top, r);
  done.Wait();
  return {sb.status, sb.information, buffer};
}

// Sends a command the way the programs do and gives back the deciphered answer's status field,
// or the request's failure.
struct Reply {
  kern::Status status;
  int16_t result;
  std::vector<uint8_t> record;
};
// Each record is built from the command and the two data strings, enciphered, and sent with input
// and output lengths equal to the record's size. The answer is deciphered in place, so `record`
// holds the plain reply and `result` its status field.
Reply Command(kern::DeviceObject* top, uint16_t command, const std::string& d1 = "",
              const std::string& d2 = "") {
  std::vector<uint8_t> rec;
  BuildCommandRecord(command, reinterpret_cast<const uint8_t*>(d1.data()),
                     static_cast<uint16_t>(d1.size()),
                     reinterpret_cast<const uint8_t*>(d2.data()),
                     static_cast<uint16_t>(d2.size()), &rec);
  EncipherRecord(&rec);
  auto n = static_cast<uint32_t>(rec.size());
  Answer a = Send(top, IOCTL_KOR_REQUEST, rec, n, n);
  DecipherRecord(&a.buffer);
  return {a.status, RecordStatus(a.buffer), a.buffer};
}

class Control : public ::testing::Test {
 protected:
  // A 1 GiB disk whose protected area holds 2,097,152 storage sectors after the status record.
  void Boot(int16_t status = KOR_PROTECTED) {
    HandLayout l;
    l.areas = {{2048, 2'200'000, 7}};
    l.runs = {{10000, 2'097'152}};
    l.status = status;
    ASSERT_TRUE(disk_.Boot(l));
    uint8_t rec[512] = {};
    RandomState rs;
    // The password record goes at sector 5000 (byte offset 5000 * 512) of the raw disk, below the
    // filter, so the driver sees it as already on the disk.
    ASSERT_TRUE(WritePasswordRecord(rec, reinterpret_cast<const uint8_t*>("opensesame"), 10, rs, 1));
    EncodeNextBootCode(21, rec, rs, 2);
    ASSERT_EQ(kern::TransferAndWait(kern::kMajorWrite, disk_.disk(), rec, 512, 5000 * 512),
              kern::STATUS_SUCCESS);
    const uint32_t runs[][2] = {{100, 5000}};
    list_ = NewRunList(runs, 1);
    // A one-run list registers the status record, making it known to the driver before any command
    // is sent.
    RegisterStatusRecord(disk_.stack()->driver(), list_, disk_.disk());
  }
  void TearDown() override {
    disk_.PowerOff();
    FreeRunList(list_);
  }
  kern::DeviceObject* top() { return disk_.stack()->top(); }
  ProtectedDisk disk_{2'300'000, 0, 0};
  RunNode* list_ = nullptr;
};

TEST_F(Control, CommandsAnswerInTheStatusField) {
  Boot();
  // 10,240 sectors are marked used so the storage info below has used and free counts that differ
  // from the total.
  disk_.drive()->sectors_used = 10240;
  struct Case {
    uint16_t command;
    int16_t result;
  };
  const Case cases[] = {
      {KOR_CMD_GET_STATUS, KOR_PROTECTED},
      {KOR_CMD_GET_RAW_STATUS, KOR_PROTECTED},
      {KOR_CMD_GET_NEXT_BOOT_STATUS, KOR_PROTECTED},
      {KOR_CMD_GET_BOOT_STATE, KOR_PROTECTED},
      {KOR_CMD_GET_EDITION, 61},
      {KOR_CMD_RESERVED, KOR_NOT_SUPPORTED},
      {KOR_CMD_SET_PASSWORD, KOR_REFUSED},
      {KOR_CMD_GET_STORAGE_INFO, KOR_OK},  // len1 = 0: nothing filled
  };
  for (const Case& c : cases) {
    Reply r = Command(top(), c.command);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS) << c.command;
    EXPECT_EQ(r.result, c.result) << c.command;
  }
  // A 16-byte record comes back the same size it was sent.
  EXPECT_EQ(Command(top(), KOR_CMD_GET_STATUS).record.size(), 16u);

  std::string info(24, '\0');
  info[0] = 1;
  Reply r = Command(top(), KOR_CMD_GET_STORAGE_INFO, info);
  ASSERT_EQ(r.result, KOR_OK);
  // The filled data starts at offset 15. Expected values: kind 1 echoed, 2,097,152 total sectors,
  // 10,240 used, 2,097,152 - 10,240 = 2,086,912 free, then 2,086,912 * 512 / 2^20 = 1019 free MiB
  // and 2,097,152 * 512 / 2^20 = 1024 total MiB.
  const uint8_t* d = r.record.data() + 15;
  EXPECT_EQ(GetU32(d), 1u);
  EXPECT_EQ(GetU32(d + 4), 2'097'152u);
  EXPECT_EQ(GetU32(d + 8), 10'240u);
  EXPECT_EQ(GetU32(d + 12), 2'086'912u);
  EXPECT_EQ(GetU32(d + 16), 1019u);
  EXPECT_EQ(GetU32(d + 20), 1024u);
  info[0] = 2;
  EXPECT_EQ(Command(top(), KOR_CMD_GET_STORAGE_INFO, info).result, KOR_NOT_SUPPORTED);
}

TEST_F(Control, PasswordCommandsCountTriesAndChangeTheNextBoot) {
  Boot();
  EXPECT_EQ(Command(top(), KOR_CMD_DISABLE_NEXT_BOOT, "nope").result, KOR_BAD_PASSWORD);
  EXPECT_EQ(Command(top(), KOR_CMD_CHANGE_PASSWORD, "opensesame", "five5").result,
            KOR_PASSWORD_TOO_SHORT);  // the right old password reset the count
  EXPECT_EQ(Command(top(), KOR_CMD_DISABLE_NEXT_BOOT, "opensesame").result, KOR_OK);
  EXPECT_EQ(Command(top(), KOR_CMD_GET_NEXT_BOOT_STATUS).result, KOR_NOT_PROTECTED);
  EXPECT_EQ(Command(top(), KOR_CMD_GET_STATUS).result, KOR_PROTECTED);  // until the next start
  EXPECT_EQ(Command(top(), KOR_CMD_ENABLE_NEXT_BOOT).result, KOR_OK);
  EXPECT_EQ(Command(top(), KOR_CMD_GET_NEXT_BOOT_STATUS).result, KOR_PROTECTED);
  // After the reset, three wrong passwords use up the count, so even the right password is then
  // refused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Command(top(), KOR_CMD_DISABLE_NEXT_BOOT, "wrong").result, KOR_BAD_PASSWORD);
  }
  EXPECT_EQ(Command(top(), KOR_CMD_DISABLE_NEXT_BOOT, "opensesame").result, KOR_NO_TRIES_LEFT);
}

TEST_F(Control, RefusedRecordsFailTheRequestAndComeBackAsSent) {
  Boot();
  // Writes the header fields directly (kind 3, size, command, a fixed word at offset 8 and both
  // data lengths), so malformed records can be enciphered exactly as a program would send them.
  auto build = [](uint16_t command, uint16_t len1, uint16_t len2, uint32_t size) {
    std::vector<uint8_t> rec(size, 0);
    PutU32(rec.data(), 3);
    PutU16(rec.data() + 4, static_cast<uint16_t>(size));
    PutU16(rec.data() + 6, command);
    PutU16(rec.data() + 8, 0x1234);
    PutU16(rec.data() + 10, len1);
    PutU16(rec.data() + 12, len2);
    EncipherRecord(&rec);
    return rec;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    uint32_t in, out;
  };
  // Deciphered, edited and enciphered again, so only the kind field differs and the cipher itself
  // is valid.
  std::vector<uint8_t> kind4 = build(2, 0, 0, 16);
  DecipherRecord(&kind4);
  kind4[0] = 4;
  EncipherRecord(&kind4);
  const Case cases[] = {
      {"unknown command 99", build(99, 0, 0, 16), 16, 16},
      {"input of 8 bytes", build(2, 0, 0, 16), 8, 16},
      {"output of 8 bytes", build(2, 0, 0, 16), 16, 8},
      {"kind 4", kind4, 16, 16},
      {"length not whole blocks", build(2, 0, 0, 16), 15, 15},
      {"data 1 past the input", build(10, 200, 0, 32), 32, 32},
      {"data 2 past the input", build(21, 8, 60, 64), 64, 64},
      {"storage info shorter than 24", build(241, 8, 0, 24), 24, 24},
  };
  for (const Case& c : cases) {
    Answer a = Send(top(), IOCTL_KOR_REQUEST, c.record, c.in, c.out);
    EXPECT_EQ(a.status, kern::STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(a.information, 0u) << c.name;
    // A refused record leaves the buffer exactly as sent and reports no information.
    EXPECT_EQ(a.buffer, c.record) << c.name;
  }
  // Three tries remain, which shows no refused record ever reached the password check.
  EXPECT_EQ(disk_.drive()->password_tries, 3);  // nothing reached the password check
}

TEST_F(Control, LayoutRequestsAreRefusedOnlyWhileProtectionIsActive) {
  struct Case {
    int16_t status;
    bool legacy;
    uint32_t code;
    kern::Status expect;
  };
  // Requests that pass through the filter reach the test disk, which answers with this status. So
  // "passed" means the filter did not intercept the request.
  const kern::Status passed = kern::STATUS_INVALID_DEVICE_REQUEST;  // what our disk answers
  const Case cases[] = {
      {KOR_PROTECTED, false, 0x7C008, kern::STATUS_MEDIA_WRITE_PROTECTED},
      {KOR_PROTECTED, false, 0x7C3CC, kern::STATUS_MEDIA_WRITE_PROTECTED},
      {KOR_PROTECTED, true, 0x7C02C, kern::STATUS_MEDIA_WRITE_PROTECTED},
      {KOR_PROTECTED, true, 0x7C0D0, passed},
      {KOR_PROTECTED, false, 0x7C004, passed},
      {KOR_NOT_PROTECTED, false, 0x7C008, passed},
  };
  for (const Case& c : cases) {
    Boot(c.status);
    disk_.stack()->driver()->legacy_frame = c.legacy;
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(Send(top(), c.code, buf, 64, 64).status, c.expect) << std::hex << c.code;
    // The control code is answered whatever the status.
    EXPECT_EQ(Command(top(), KOR_CMD_GET_EDITION).result, 61);
    // Each case boots afresh. The list is cleared after the manual TearDown so the fixture's final
    // TearDown does not hand the same list to FreeRunList again.
    TearDown();
    list_ = nullptr;
  }
}

}  // namespace
}  // namespace kor
