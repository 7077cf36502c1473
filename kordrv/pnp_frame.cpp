/*
 * Filters one disk's request stack: DriverEntry fills the driver's dispatch table, and
 * KorAddDevice puts a filter device above each disk with its drive record and a paging event.
 * Plug-and-play requests pass through KorDispatchPnp. A start is forwarded and waited for before
 * InitializeDriver sets `active`; a removal drops the status record, waits for the lower driver,
 * stops the refill thread and deletes the filter. ForwardAndWait and Finish split each synchronous
 * forward: the completion routine hands the request back, and the dispatch routine completes it
 * itself. UsageNotification holds the paging event across the whole notification so paging_count
 * and the pageable flag change together.
 */
#include "kordrv/pnp_frame.h"

#include <new>

#include "kordrv/BaseFunc.h"
#include "kordrv/KorFunc.h"
#include "kordrv/control_interface.h"
#include "kordrv/driver_init.h"
#include "kordrv/enable.h"
#include "kordrv/filter_extension.h"
#include "kordrv/trace.h"

namespace kor {
namespace {

constexpr uint32_t kPagingUsage = 1;
// After a start these traits are copied from the lower device, so the filter reports the same
// removable, read-only or floppy nature as the disk.
constexpr uint32_t kMediaCharacteristics = kern::kCharRemovableMedia | kern::kCharReadOnly |
                                           kern::kCharFloppy;

FilterExtension* Ext(kern::DeviceObject* d) { return static_cast<FilterExtension*>(d->extension); }

kern::Status PassThrough(kern::DeviceObject* device, kern::Request* request) {
  return PassDown(Ext(device)->lower, request);
}

// Opens are answered here with success and are never sent down the stack.
kern::Status CompleteCreate(kern::DeviceObject*, kern::Request* request) {
  kern::CompleteWith(request, kern::STATUS_SUCCESS, 0);
  return kern::STATUS_SUCCESS;
}

kern::Status TracedPassThrough(kern::DeviceObject* device, kern::Request* request) {
  TraceIf(KorDriverOf(device->driver), kTraceProgress, "%s: passing %s down\n", "KorDispatch",
          kern::CurrentLocation(request)->major == kern::kMajorShutdown ? "SHUTDOWN" : "FLUSH");
  return PassThrough(device, request);
}

// Returning more-processing-required stops completion at this level, so the request stays valid
// for the waiting caller, which completes it through Finish.
kern::Status SignalOnCompletion(kern::DeviceObject*, kern::Request*, void* context) {
  static_cast<kern::Event*>(context)->Set();
  return kern::STATUS_MORE_PROCESSING_REQUIRED;
}

kern::Status Finish(kern::Request* request, kern::Status status) {
  kern::CompleteRequest(request);
  return status;
}

kern::Status UsageNotification(kern::DeviceObject* device, kern::Request* request) {
  FilterExtension* ext = Ext(device);
  KorDriver* drv = KorDriverOf(device->driver);
  TraceIf(drv, kTraceProgress, "KorDispatchPnp: Processing DEVICE_USAGE_NOTIFICATION\n");
  const auto& usage = kern::CurrentLocation(request)->parameters.usage;
  ext->paging_event->Wait();  // a synchronization event: taken until this notification is done
  bool set_here = false;
  // Pageable is set before forwarding only when the last paging file leaves the path and the
  // device has no inrush power, so lower drivers see the flag already set; set_here lets a failed
  // request undo exactly this change.
  if (usage.in_path == 0 && ext->paging_count == 1 &&
      (device->flags & kern::kDevicePowerInrush) == 0) {
    device->flags |= kern::kDevicePowerPageable;
    set_here = true;
  }
  kern::Status status = ForwardAndWait(device, request);
  if (kern::Succeeded(status)) {
    if (usage.in_path != 0) {
      // Only the first paging file entering the path clears pageable, because paging I/O must not
      // rely on pageable code. Later entries just add to the count.
      if (kern::InterlockedIncrement(&ext->paging_count) == 1) {
        device->flags &= ~kern::kDevicePowerPageable;
      }
    } else {
      kern::InterlockedDecrement(&ext->paging_count);
    }
  } else if (set_here) {
    device->flags &= ~kern::kDevicePowerPageable;
  }
  // Releases the synchronization event taken above, letting the next usage notification proceed.
  ext->paging_event->Set();
  return Finish(request, status);
}

}  // namespace

kern::Status DriverEntry(kern::DriverObject* driver, const std::string& registry_path) {
  if (driver->context == nullptr) driver->context = new KorDriver;
  KorDriver* drv = KorDriverOf(driver);
  drv->driver_object = driver;
  drv->registry_path = registry_path;
  // Every major function not set below passes straight down, so unknown requests reach the disk
  // unchanged.
  for (auto& d : driver->dispatch) d = PassThrough;
  driver->dispatch[kern::kMajorCreate] = CompleteCreate;
  driver->dispatch[kern::kMajorRead] = RedirectReadWrite;
  driver->dispatch[kern::kMajorWrite] = RedirectReadWrite;
  driver->dispatch[kern::kMajorDeviceControl] = DispatchDeviceControl;
  driver->dispatch[kern::kMajorFlushBuffers] = TracedPassThrough;
  driver->dispatch[kern::kMajorShutdown] = TracedPassThrough;
  driver->dispatch[kern::kMajorPnp] = KorDispatchPnp;
  driver->dispatch[kern::kMajorPower] = DispatchPower;
  driver->add_device = KorAddDevice;
  driver->unload = [](kern::DriverObject*) {};
  return kern::STATUS_SUCCESS;
}

kern::Status KorAddDevice(kern::DriverObject* driver, kern::DeviceObject* physical) {
  KorDriver* drv = KorDriverOf(driver);
  kern::DeviceObject* filter = nullptr;
  kern::Status s = kern::CreateDevice(driver, sizeof(FilterExtension), "", kern::kDeviceTypeDisk,
                                      0, false, &filter);
  if (!kern::Succeeded(s)) {
    TraceIf(drv, kTraceProgress, "KorAddDevice: Cannot create filterDeviceObject\n");
    return s;
  }
  // Direct I/O means reads and writes reach the redirection engine with a locked buffer
  // description instead of a copied system buffer.
  filter->flags |= kern::kDeviceDirectIo;
  FilterExtension* ext = Ext(filter);
  *ext = FilterExtension{};
  ext->driver = driver;
  ext->physical = physical;
  // A failed attach leaves nothing to filter, so the new device is deleted and the add fails; a
  // missing drive record or event instead still yields a working pass-through filter.
  kern::DeviceObject* lower = kern::AttachToStack(filter, physical);
  if (lower == nullptr) {
    kern::DeleteDevice(filter);
    return kern::STATUS_NO_SUCH_DEVICE;
  }
  ext->lower = lower;
  ext->filter = filter;
  ext->drive = NewDriveRecord(drv, lower);
  void* event_memory = AllocateZeroed(sizeof(kern::Event));
  if (ext->drive == nullptr || event_memory == nullptr) {
    // Without its records the filter still passes everything down; requests that need them are
    // answered STATUS_INSUFFICIENT_RESOURCES.
    FreeBlock(event_memory);
    ReleaseDriveRecord(ext->drive);
    ext->drive = nullptr;
  } else {
    // The event starts signaled, so the first usage notification's Wait takes it at once.
    ext->paging_event = new (event_memory) kern::Event(kern::EventKind::kSynchronization, true);
    drv->drives.push_back(ext->drive);
  }
  // A new filter starts pageable, and the flag is cleared only while it sits in a paging path.
  filter->flags |= kern::kDevicePowerPageable;
  filter->flags &= ~kern::kDeviceInitializing;
  return kern::STATUS_SUCCESS;
}

kern::Status ForwardAndWait(kern::DeviceObject* device, kern::Request* request) {
  kern::Event done(kern::EventKind::kNotification, false);
  kern::CopyCurrentToNext(request);
  kern::SetCompletionRoutine(request, SignalOnCompletion, &done, true, true, true);
  kern::Status s = kern::CallDevice(Ext(device)->lower, request);
  if (s == kern::STATUS_PENDING) {
    done.Wait();
    s = request->io_status.status;
  } else {
    done.Wait();  // the routine has run already; keep the event alive until it has
    s = request->io_status.status;
  }
  return s;
}

kern::Status KorDispatchPnp(kern::DeviceObject* device, kern::Request* request) {
  FilterExtension* ext = Ext(device);
  KorDriver* drv = KorDriverOf(device->driver);
  kern::StackLocation* loc = kern::CurrentLocation(request);
  switch (loc->minor) {
    case kern::kPnpStartDevice: {
      TraceIf(drv, kTraceProgress, "KorDispatchPnp: Schedule completion for START_DEVICE\n");
      GetCurrentProtectionStatus(drv, "KorDispatchPnp");
      // Cleared before the start is forwarded and set again only if InitializeDriver succeeds. A
      // disk whose setup fails therefore stays inactive.
      ext->active = 0;
      kern::Status status = ForwardAndWait(device, request);
      device->characteristics |= ext->lower->characteristics & kMediaCharacteristics;
      // InitializeDriver runs after the lower stack has started, when the disk can already be
      // read.
      if (ext->drive != nullptr) ext->active = InitializeDriver(ext->drive) ? 1 : 0;
      return Finish(request, status);
    }
    case kern::kPnpRemoveDevice: {
      TraceIf(drv, kTraceProgress, "KorDispatchPnp: Schedule completion for REMOVE_DEVICE");
      // The status record is dropped while the lower device is still attached, before the removal
      // goes down.
      DropStatusRecord(drv, ext->lower);
      kern::Status status = ForwardAndWait(device, request);
      ext->active = 0;
      // The disk is gone: its refill thread has nothing left to do. The drive record itself
      // stays until the driver is unloaded.
      if (ext->drive != nullptr) StopRefillThread(ext->drive);
      kern::DetachFromStack(ext->lower);
      if (ext->paging_event != nullptr) {
        ext->paging_event->~Event();
        FreeBlock(ext->paging_event);
      }
      // The device is deleted before Finish; Finish touches only the request, not the extension.
      kern::DeleteDevice(device);
      return Finish(request, status);
    }
    case kern::kPnpDeviceUsageNotification:
      // Other usage types, and filters that failed to get their records, take the plain
      // pass-through path below.
      if (loc->parameters.usage.type == kPagingUsage && ext->paging_event != nullptr) {
        return UsageNotification(device, request);
      }
      [[fallthrough]];
    default:
      TraceIf(drv, kTraceProgress, "KorDispatchPnp: Forwarding irp\n");
      return PassThrough(device, request);
  }
}

kern::Status DispatchPower(kern::DeviceObject* device, kern::Request* request) {
  return PassThrough(device, request);
}

void UnloadKorDriver(kern::DriverObject* driver) {
  KorDriver* drv = KorDriverOf(driver);
  if (drv == nullptr) return;
  // Each drive record is freed before the status records and the driver record, and the context is
  // cleared last so KorDriverOf returns null afterwards.
  for (DriveRecord* d : drv->drives) ReleaseDriveRecord(d);
  DropAllStatusRecords(drv);
  delete drv;
  driver->context = nullptr;
}

}  // namespace kor
