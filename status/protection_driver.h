// How KorStat asks the protection driver: one request per operation, each through a link opened
// for it and closed after it (platform/win32/driver_link.h), as the program's small client object
// does. Tests put a scripted driver in its place for answers a running boot cannot give.
//
// Besides the driver's answers, a request can give the link's own results: KOR_DEVICE_NOT_OPEN
// (no running boot serves drive C:, or the machine is of the 95 family, whose driver device this
// platform does not have), KOR_DEVICE_CALL_FAILED and KOR_NO_RECORD.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korstat {

// Results of the older systems' driver that KorStat maps too (never answered here).
constexpr int16_t KOR_WIN9X_REFUSED = static_cast<int16_t>(0xFFDE);
constexpr int16_t KOR_NEW_PASSWORD_INVALID = static_cast<int16_t>(0xFFE0);
// The status values of a start-up status answer that KorStat accepts besides 0x1F and 0x23.
constexpr int16_t KOR_RECORD_CODE_23 = static_cast<int16_t>(0xFFDC);
constexpr int16_t KOR_RECORD_DAMAGED = static_cast<int16_t>(0xFFDD);
// The edition answer of the second edition's driver.
constexpr int16_t kSecondEditionAnswer = 60;

class ProtectionDriver {
 public:
  virtual ~ProtectionDriver() = default;
  // One request; `data1`/`data2` (may be null) are sent and get the driver's bytes back.
  virtual int16_t Send(uint16_t command, std::vector<uint8_t>* data1 = nullptr,
                       std::vector<uint8_t>* data2 = nullptr) = 0;
};

// The driver of drive C: of the machine in `machine_directory` (a 95-family machine has none).
class LinkedDriver final : public ProtectionDriver {
 public:
  LinkedDriver(std::string machine_directory, bool nt_family);
  int16_t Send(uint16_t command, std::vector<uint8_t>* data1,
               std::vector<uint8_t>* data2) override;

 private:
  std::string machine_directory_;
  bool nt_family_;
};

// The next-boot answer of KOR_CMD_GET_BOOT_STATE: true for "not protected at the next start"
// (0x23 or 0xFFDC), false for protected (0x1F), nothing for any other answer (the caller keeps
// what it knew).
std::optional<bool> NextBootUnprotected(int16_t boot_state_answer);

// KOR_CMD_GET_STORAGE_INFO: the free space in MB as a signed value. The result is the driver's
// answer; *free_mb is set only on KOR_OK.
int16_t QueryFreeStorageMb(ProtectionDriver& driver, int32_t* free_mb);

}  // namespace korstat
