// The driver request against a device played by the test: what the device receives, what the
// caller gets back, and the request's own results.
#include "common/driver_request.h"

#include <gtest/gtest.h>

#include "common/command_record.h"
#include "common/result_codes.h"

namespace kor {
namespace {

// A device that deciphers the record, checks nothing, writes `answer` into the status field,
// overwrites the data areas with 0xEE and enciphers it again, as the driver does.
struct PlayedDevice {
  int16_t answer = KOR_OK;
  std::vector<uint8_t> seen;  // the clear record as received
  int calls = 0;
  bool operator()(std::vector<uint8_t>* r) {
    ++calls;
    DecipherRecord(r);
    seen = *r;
    PutU16(r->data() + kRecordStatusOffset, static_cast<uint16_t>(answer));
    const uint32_t data = GetU16(r->data() + kRecordLen1Offset) + GetU16(r->data() + kRecordLen2Offset);
    for (uint32_t i = 0; i < data; ++i) (*r)[kCommandHeaderBytes + i] = 0xEE;
    EncipherRecord(r);
    return true;
  }
};

TEST(DriverRequest, TheDeviceSeesTheRecordAndTheCallerGetsResultAndDataBack) {
  PlayedDevice device;
  device.answer = KOR_PASSWORD_CHANGED;
  std::vector<uint8_t> d1 = {'o', 'l', 'd'}, d2 = {'n', 'e', 'w', 'p', 'w'};
  std::vector<uint8_t> record;
  int16_t r = DriverRequest(KOR_CMD_CHANGE_PASSWORD, 0x20, &d1, &d2, std::ref(device), &record);
  EXPECT_EQ(r, KOR_PASSWORD_CHANGED);
  ASSERT_EQ(device.seen.size(), 24u);  // 15 + 3 + 5 = 23, raised to a multiple of 8
  EXPECT_EQ(GetU32(device.seen.data()), kCommandRecordKind);
  EXPECT_EQ(GetU16(device.seen.data() + kRecordLengthOffset), 24);
  EXPECT_EQ(GetU16(device.seen.data() + kRecordCommandOffset), KOR_CMD_CHANGE_PASSWORD);
  EXPECT_EQ(GetU16(device.seen.data() + kRecordStatusOffset), 0x20);  // the caller's value
  EXPECT_EQ(std::string(device.seen.begin() + 15, device.seen.begin() + 23), "oldnewpw");
  EXPECT_EQ(d1, std::vector<uint8_t>(3, 0xEE));  // both areas copied back, lengths kept
  EXPECT_EQ(d2, std::vector<uint8_t>(5, 0xEE));
  EXPECT_EQ(RecordStatus(record), KOR_PASSWORD_CHANGED);
}

TEST(DriverRequest, OwnResults) {
  PlayedDevice device;
  std::vector<uint8_t> big(0x10000), half(0x8000);
  struct Case {
    const char* what;
    std::vector<uint8_t>* d1;
    std::vector<uint8_t>* d2;
    RecordCall call;
    int16_t expect;
    int device_calls;
  } cases[] = {
      {"no data", nullptr, nullptr, std::ref(device), KOR_OK, 1},
      {"data 1 over 16 bits", &big, nullptr, std::ref(device), KOR_NO_RECORD, 0},
      {"total over 16 bits", &half, &half, std::ref(device), KOR_NO_RECORD, 0},
      {"call fails", nullptr, nullptr, [](std::vector<uint8_t>*) { return false; },
       KOR_DEVICE_CALL_FAILED, 0},
      {"short buffer back", nullptr, nullptr,
       [](std::vector<uint8_t>* r) { r->resize(8); return true; }, KOR_DEVICE_CALL_FAILED, 0},
  };
  for (auto& c : cases) {
    device.calls = 0;
    EXPECT_EQ(DriverRequest(KOR_CMD_GET_STATUS, 0, c.d1, c.d2, c.call), c.expect) << c.what;
    EXPECT_EQ(device.calls, c.device_calls) << c.what;
  }
}

}  // namespace
}  // namespace kor
