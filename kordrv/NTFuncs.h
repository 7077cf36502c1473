// Synchronous sector transfers to the disk below, and the driver's clock.
//
// TransferSectors reads (write flag other than 1) or writes (write flag exactly 1) `count`
// 512-byte sectors at `sector` of `device` and waits for the transfer. Without a buffer it
// allocates one (zero-filled) and hands it back on success; on failure that buffer is freed and
// none is returned. A caller's buffer is always returned. `success` is 1 only when the transfer
// succeeded.
//
// Waiting: the legacy frame waits without limit. The plug-and-play frame waits the driver's
// sector wait (5 seconds) and, if the transfer is still pending then, traces it and waits it out:
// the request refers to this call's event and status block, so the call cannot return before it
// completes, and what it returns is the transfer's real outcome. A transfer of more than
// 0x7FFFFF sectors (its byte length would not fit 32 bits) fails at once.
//
// These run at passive level only (device start and the control path).
#pragma once
#include <cstdint>

#include "kordrv/records.h"

namespace kor {

uint8_t* TransferSectors(KorDriver* driver, uint32_t sector, uint32_t count, uint8_t write,
                         uint8_t* buffer, uint8_t* success, kern::DeviceObject* device);
uint8_t* ReadSectorsAt(KorDriver* driver, uint32_t sector, uint32_t count, uint32_t base,
                       uint8_t* buffer, uint8_t* success, kern::DeviceObject* device);
uint8_t* TransferSectorsAt(KorDriver* driver, uint32_t sector, uint32_t count, uint8_t write,
                           uint32_t base, uint8_t* buffer, uint8_t* success,
                           kern::DeviceObject* device);

// The low 32 bits of the system time (100-ns units).
uint32_t SystemTimeLow();

}  // namespace kor
