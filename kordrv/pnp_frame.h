// The plug-and-play frame: the driver is a filter of the disk class. The plug-and-play manager
// adds one filter device on top of every disk (KorAddDevice); when the disk starts, the start is
// sent down first and then InitializeDriver decides whether this disk is protected; removal drops
// the disk's status record and takes the filter away. Reads and writes go to the redirection
// engine, device control to the control interface, power requests and everything else pass down.
//
// DriverEntry makes the driver's own record (KorDriver) when the driver object has none;
// UnloadKorDriver frees it with every drive record and status record (what a power-off does).
#pragma once
#include <string>

#include "kordrv/records.h"
#include "platform/kernel/request.h"

namespace kor {

kern::Status DriverEntry(kern::DriverObject* driver, const std::string& registry_path);
kern::Status KorAddDevice(kern::DriverObject* driver, kern::DeviceObject* physical);
kern::Status KorDispatchPnp(kern::DeviceObject* device, kern::Request* request);
kern::Status DispatchPower(kern::DeviceObject* device, kern::Request* request);
// Sends the request down with a copy of the current location and waits for it to come back;
// the caller completes it.
kern::Status ForwardAndWait(kern::DeviceObject* device, kern::Request* request);
void UnloadKorDriver(kern::DriverObject* driver);

// The driver's record behind a driver object.
inline KorDriver* KorDriverOf(kern::DriverObject* d) { return static_cast<KorDriver*>(d->context); }

}  // namespace kor
