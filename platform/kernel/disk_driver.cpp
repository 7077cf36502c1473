/*
 * Implements a disk device over a BlockBackend. The constructor fills the driver's dispatch table,
 * and CreateDisk makes an unnamed device whose extension holds a pointer to a per-disk DiskState,
 * then starts its worker threads. Read, write and flush requests are checked by their dispatch
 * routines. Queue then either performs them inline (no workers) or pushes them onto the state's
 * queue for WorkerLoop, which performs and completes them. The in_flight count and the idle
 * condition let a plug-and-play remove wait for queued work. DestroyDisk sets stopping so the
 * workers drain the queue and exit before the state and device are deleted.
 */
#include "platform/kernel/disk_driver.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/request.h"

namespace kern {
namespace {

// Reached through the device extension. mu guards queue, stopping and in_flight; cv wakes workers
// for new work or for stopping; idle wakes waiters when in_flight drops to zero.
struct DiskState {
  BlockBackend* backend = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request*> queue;
  bool stopping = false;
  std::vector<std::thread> workers;
  // Counts every request Perform carries out, whether inline or by a worker, flushes included.
  std::atomic<uint64_t> done{0};
  uint64_t in_flight = 0;  // queued or being carried out; guarded by mu
  std::condition_variable idle;
};

// The extension holds only a pointer to the state, as CreateDisk sized it.
DiskState* StateOf(DeviceObject* d) { return *static_cast<DiskState**>(d->extension); }

// Carries out one request and completes it; returns its status.
Status Perform(DiskState* st, Request* r) {
  StackLocation* loc = CurrentLocation(r);
  Status s = STATUS_SUCCESS;
  uintptr_t info = 0;
  if (loc->major == kMajorFlushBuffers) {
    s = st->backend->Flush();
  } else {
    uint32_t length = loc->parameters.transfer.length;
    uint64_t offset = loc->parameters.transfer.byte_offset;
    uint8_t* p = DescriptorAddress(r->data);
    s = loc->major == kMajorRead ? st->backend->Read(offset, p, length)
                                 : st->backend->Write(offset, p, length);
    // Information is the byte count on success, so a 4096-byte read that succeeds reports 4096 and
    // a failed one reports 0.
    info = Succeeded(s) ? length : 0;
  }
  st->done.fetch_add(1, std::memory_order_relaxed);
  CompleteWith(r, s, info);
  return s;
}

void WorkerLoop(DiskState* st) {
  for (;;) {
    Request* r;
    {
      std::unique_lock<std::mutex> l(st->mu);
      // Returns only when the queue is empty, so after stopping is set each worker keeps taking
      // requests until none are left.
      st->cv.wait(l, [&] { return st->stopping || !st->queue.empty(); });
      if (st->queue.empty()) return;
      r = st->queue.front();
      st->queue.pop_front();
    }
    Perform(st, r);
    // in_flight drops only after the request is completed, so a remove waiting on idle sees every
    // earlier request finished.
    std::lock_guard<std::mutex> g(st->mu);
    if (--st->in_flight == 0) st->idle.notify_all();
  }
}

Status Queue(DiskState* st, Request* r) {
  // With no workers the request completes on the caller's thread and is never counted in
  // in_flight.
  if (st->workers.empty()) return Perform(st, r);
  // Marked pending before it is queued, because a worker may complete it as soon as it is in the
  // queue.
  MarkPending(r);
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->queue.push_back(r);
    ++st->in_flight;
  }
  st->cv.notify_one();
  return STATUS_PENDING;
}

Status DispatchTransfer(DeviceObject* device, Request* r) {
  DiskState* st = StateOf(device);
  StackLocation* loc = CurrentLocation(r);
  uint32_t length = loc->parameters.transfer.length;
  uint64_t offset = loc->parameters.transfer.byte_offset;
  uint64_t size = st->backend->Size();
  // offset > size is tested before size - offset so the subtraction cannot wrap. On a 1 MiB disk a
  // 512-byte read at offset 1 MiB fails, while a zero-length one there passes and completes below.
  bool bad = length % kSectorBytes != 0 || offset % kSectorBytes != 0 || offset > size ||
             length > size - offset || (length != 0 && r->data == nullptr) ||
             (r->data != nullptr && r->data->byte_count < length);
  if (bad) {
    CompleteWith(r, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  // Checked after the parameter test, so a misaligned write on a read-only disk gets
  // STATUS_INVALID_PARAMETER.
  if (loc->major == kMajorWrite && st->backend->ReadOnly()) {
    CompleteWith(r, STATUS_MEDIA_WRITE_PROTECTED, 0);
    return STATUS_MEDIA_WRITE_PROTECTED;
  }
  // Zero-length transfers never reach Perform or the workers.
  if (length == 0) {
    CompleteWith(r, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  return Queue(st, r);
}

Status DispatchFlush(DeviceObject* device, Request* r) { return Queue(StateOf(device), r); }

Status DispatchSucceed(DeviceObject*, Request* r) {
  CompleteWith(r, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

Status DispatchPnp(DeviceObject* device, Request* r) {
  // Other minor codes succeed at once. With zero workers in_flight stays 0 and the wait returns
  // immediately.
  if (CurrentLocation(r)->minor == kPnpRemoveDevice) {
    DiskState* st = StateOf(device);
    // Let everything queued so far finish before the removal is answered.
    std::unique_lock<std::mutex> l(st->mu);
    st->idle.wait(l, [&] { return st->in_flight == 0; });
  }
  return DispatchSucceed(device, r);
}

Status DispatchControl(DeviceObject* device, Request* r) {
  DiskState* st = StateOf(device);
  StackLocation* loc = CurrentLocation(r);
  uint32_t out_len = loc->parameters.control.output_length;
  uint64_t size = st->backend->Size();
  switch (loc->parameters.control.code) {
    case kDiskGetLengthInfo: {
      // A null system buffer is refused the same way as a short one.
      if (out_len < sizeof(int64_t) || r->system_buffer == nullptr) {
        CompleteWith(r, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
      }
      auto length = static_cast<int64_t>(size);
      std::memcpy(r->system_buffer, &length, sizeof length);
      CompleteWith(r, STATUS_SUCCESS, sizeof length);
      return STATUS_SUCCESS;
    }
    case kDiskGetDriveGeometry: {
      if (out_len < sizeof(DiskGeometry) || r->system_buffer == nullptr) {
        CompleteWith(r, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
      }
      // Cylinders are whole 255-track, 63-sector cylinders: a 1 GiB disk gives 1073741824 /
      // 8225280 = 130, with the remainder dropped.
      DiskGeometry g{static_cast<int64_t>(size / (255ULL * 63 * kSectorBytes)), 12, 255, 63,
                     kSectorBytes};
      std::memcpy(r->system_buffer, &g, sizeof g);
      CompleteWith(r, STATUS_SUCCESS, sizeof g);
      return STATUS_SUCCESS;
    }
    default:
      CompleteWith(r, STATUS_INVALID_DEVICE_REQUEST, 0);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace

DiskDriver::DiskDriver() {
  InitializeDriverObject(&driver_, "disk");
  driver_.dispatch[kMajorCreate] = DispatchSucceed;
  driver_.dispatch[kMajorClose] = DispatchSucceed;
  driver_.dispatch[kMajorCleanup] = DispatchSucceed;
  driver_.dispatch[kMajorRead] = DispatchTransfer;
  driver_.dispatch[kMajorWrite] = DispatchTransfer;
  driver_.dispatch[kMajorFlushBuffers] = DispatchFlush;
  driver_.dispatch[kMajorShutdown] = DispatchSucceed;
  driver_.dispatch[kMajorPower] = DispatchSucceed;
  driver_.dispatch[kMajorPnp] = DispatchPnp;
  driver_.dispatch[kMajorDeviceControl] = DispatchControl;
  driver_.dispatch[kMajorInternalDeviceControl] = DispatchControl;
}

DiskDriver::~DiskDriver() = default;

DeviceObject* DiskDriver::CreateDisk(BlockBackend* backend, int workers) {
  DeviceObject* d = nullptr;
  // The extension holds one DiskState pointer, and the empty name leaves the disk unnamed.
  if (!Succeeded(CreateDevice(&driver_, sizeof(DiskState*), "", kDeviceTypeDisk, 0, false, &d))) {
    return nullptr;
  }
  auto* st = new DiskState;
  st->backend = backend;
  *static_cast<DiskState**>(d->extension) = st;
  d->flags = (d->flags | kDeviceDirectIo) & ~kDeviceInitializing;
  d->alignment = 0;
  if (backend->ReadOnly()) d->characteristics |= kCharReadOnly;
  // Workers start last, after the state and flags are set, since they read the state as soon as
  // they run.
  for (int i = 0; i < workers; ++i) st->workers.emplace_back(WorkerLoop, st);
  return d;
}

void DiskDriver::DestroyDisk(DeviceObject* disk) {
  if (disk == nullptr) return;
  DiskState* st = StateOf(disk);
  {
    std::lock_guard<std::mutex> g(st->mu);
    // stopping is set under mu so a worker between its predicate test and its wait cannot miss the
    // notify.
    st->stopping = true;
  }
  st->cv.notify_all();
  // Joining waits for the workers to drain what is queued, and only then is the state deleted.
  for (auto& t : st->workers) t.join();
  delete st;
  DeleteDevice(disk);
}

uint64_t DiskDriver::TransfersDone(DeviceObject* disk) {
  // Relaxed load: a count for tests, with no ordering against the data transferred.
  return StateOf(disk)->done.load(std::memory_order_relaxed);
}

bool DiskDriver::PinWorkers(DeviceObject* disk, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  bool ok = true;
  for (auto& t : StateOf(disk)->workers) {
    // The call comes before && ok, so every worker is pinned even after one fails. With no workers
    // the answer is true.
    ok = pthread_setaffinity_np(t.native_handle(), sizeof set, &set) == 0 && ok;
  }
  return ok;
}

}  // namespace kern
