/*
 * Sends protection requests through a link opened on drive C: for each request, and reads two
 * answers from them: the next-boot state and the free storage space. NextBootUnprotected and
 * QueryFreeStorageMb work on any ProtectionDriver, so a scripted driver can stand in for
 * LinkedDriver.
 */
#include "status/protection_driver.h"

#include <cstring>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/driver_link.h"

namespace korstat {

// A request that gets no answer within this time fails: the window thread waits for it.
constexpr int kRequestTimeoutMs = 10000;

LinkedDriver::LinkedDriver(std::string machine_directory, bool nt_family)
    : machine_directory_(std::move(machine_directory)), nt_family_(nt_family) {}

int16_t LinkedDriver::Send(uint16_t command, std::vector<uint8_t>* data1,
                           std::vector<uint8_t>* data2) {
  // A 95-family machine gets KOR_DEVICE_NOT_OPEN without any attempt to open a link.
  if (!nt_family_) return kor::KOR_DEVICE_NOT_OPEN;
  win32::DriverLink link(machine_directory_, 'C', kRequestTimeoutMs);
  if (!link.is_open()) return kor::KOR_DEVICE_NOT_OPEN;
  return link.Request(command, 0, data1, data2);
}

std::optional<bool> NextBootUnprotected(int16_t answer) {
  if (answer == 0x1F) return false;
  if (answer == 0x23 || answer == KOR_RECORD_CODE_23) return true;
  return std::nullopt;
}

int16_t QueryFreeStorageMb(ProtectionDriver& driver, int32_t* free_mb) {
  std::vector<uint8_t> info(kor::kStorageInfoBytes, 0);
  info[0] = 1;
  const int16_t answer = driver.Send(kor::KOR_CMD_GET_STORAGE_INFO, &info, nullptr);
  if (answer == kor::KOR_OK && info.size() >= 20) {
    uint32_t value = 0;
    // Bytes 16 to 19 hold the value low byte first: 0x10, 0x27, 0, 0 gives 0x2710, which is 10000
    // MB.
    for (int i = 3; i >= 0; --i) value = value << 8 | info[16 + static_cast<size_t>(i)];
    *free_mb = static_cast<int32_t>(value);
  }
  return answer;
}

}  // namespace korstat
