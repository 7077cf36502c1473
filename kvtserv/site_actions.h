// What the network client's message handling asks of the rest of the service: driver requests
// (the driver link), and the reboot and shutdown commands (CReboot). The service wires in the
// real ones; tests put in fakes.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace kvt {

// Reboot kinds (CReboot's kind table).
constexpr int kKindLogOff = 0;
constexpr int kKindShutdown = 1;
constexpr int kKindReboot = 2;
constexpr int kKindPowerDown = 3;

class SiteActions {
 public:
  virtual ~SiteActions() = default;
  // One driver request (common/driver_request.h): the driver's answer or the link's own.
  virtual int16_t DriverRequest(uint16_t command, int16_t value, std::vector<uint8_t>* data1,
                                std::vector<uint8_t>* data2) = 0;
  // Reboot (kind 2) or shut down (kind 1) at once; called on the window thread.
  virtual void RebootNow(int kind) = 0;
  // Starts or changes the warning countdown; `seconds` as the wire carries it.
  virtual void Warn(int kind, int32_t seconds) = 0;
  virtual void Cancel() = 0;
};

// The statuses the service keeps from the driver (read by the window thread, written at start and
// by the window thread).
struct DriverStatuses {
  std::atomic<uint16_t> status_at_start{0xFF01};
  std::atomic<uint16_t> next_boot{0xFF01};
};

}  // namespace kvt
