/*
 * Tests the request layer on a two-device stack of a bottom driver and a filter driver, built by
 * Stack from the dispatch and completion routines defined here. The bottom completes every request
 * with the status kept in its extension, and FilterExt both steers how the filter forwards and
 * collects what its completion routine saw. Further tests cover partial data descriptors and the
 * pool lists that freed requests and descriptors return to, including the live and pool counters.
 */
#include "platform/kernel/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/pool.h"

namespace kern {
namespace {

// A two-driver stack: a bottom that completes every request with the status in its extension,
// and a filter that forwards in one of several ways and records what its completion routine saw.
struct FilterExt {
  // The device the filter forwards to, as returned by AttachToStack.
  DeviceObject* lower;
  int mode;  // 0 skip, 1 copy + routine, 2 copy + routine that keeps the request
  // Points at the owning Stack's log; each FilterRoutine call appends one line to it.
  std::vector<std::string>* log;
  // Copied from pending_returned on the last completion, so a test can tell whether a lower driver
  // returned STATUS_PENDING.
  bool saw_pending;
  DeviceObject* routine_device;
};

// Read requests are marked pending and completed with the requested transfer length as
// information, then return STATUS_PENDING; any other major completes at once with information 7
// and returns the stored status.
Status BottomDispatch(DeviceObject* d, Request* r) {
  auto st = *static_cast<Status*>(d->extension);
  StackLocation* loc = CurrentLocation(r);
  if (loc->major == kMajorRead) {
    MarkPending(r);
    CompleteWith(r, st, loc->parameters.transfer.length);
    return STATUS_PENDING;
  }
  CompleteWith(r, st, 7);
  return st;
}

// Records the final status, the pending flag and the device it ran for; in mode 2 it keeps the
// request by stopping the completion walk, otherwise it marks the request pending again when the
// lower driver returned pending.
Status FilterRoutine(DeviceObject* device, Request* r, void* context) {
  auto* x = static_cast<FilterExt*>(context);
  x->log->push_back("routine " + std::string(StatusName(r->io_status.status)));
  x->saw_pending = r->pending_returned;
  x->routine_device = device;
  if (x->mode == 2) return STATUS_MORE_PROCESSING_REQUIRED;
  if (r->pending_returned) MarkPending(r);
  return STATUS_SUCCESS;
}

// Mode 0 hands its own stack location down, so no completion routine is set and nothing is logged;
// modes 1 and 2 give the lower device a copy and register FilterRoutine with the extension as its
// context.
Status FilterDispatch(DeviceObject* d, Request* r) {
  auto* x = static_cast<FilterExt*>(d->extension);
  if (x->mode == 0) {
    SkipCurrentLocation(r);
  } else {
    CopyCurrentToNext(r);
    SetCompletionRoutine(r, FilterRoutine, x, true, true, true);
  }
  return CallDevice(x->lower, r);
}

struct Stack {
  DriverObject bottom_driver, filter_driver;
  DeviceObject *bottom = nullptr, *filter = nullptr;
  std::vector<std::string> log;
  // Every dispatch entry points at the one routine, so any major reaches the bottom or the filter;
  // the bottom's extension is sized to hold only the Status it completes with.
  Stack(int mode, Status bottom_status) {
    InitializeDriverObject(&bottom_driver, "bottom");
    InitializeDriverObject(&filter_driver, "filter");
    for (auto& e : bottom_driver.dispatch) e = BottomDispatch;
    for (auto& e : filter_driver.dispatch) e = FilterDispatch;
    CreateDevice(&bottom_driver, sizeof(Status), "", kDeviceTypeDisk, 0, false, &bottom);
    *static_cast<Status*>(bottom->extension) = bottom_status;
    CreateDevice(&filter_driver, sizeof(FilterExt), "", kDeviceTypeDisk, 0, false, &filter);
    auto* x = static_cast<FilterExt*>(filter->extension);
    x->lower = AttachToStack(filter, bottom);
    x->mode = mode;
    x->log = &log;
  }
  // The filter is detached from the bottom before either device is deleted.
  ~Stack() {
    DetachFromStack(bottom);
    DeleteDevice(filter);
    DeleteDevice(bottom);
  }
  FilterExt* ext() { return static_cast<FilterExt*>(filter->extension); }
};

TEST(Request, AttachingStacksDevicesAndGrowsTheStackSize) {
  Stack s(0, STATUS_SUCCESS);
  EXPECT_EQ(s.ext()->lower, s.bottom);
  // Attaching above a one-location device gives the filter a stack size of 2, one location per
  // device.
  EXPECT_EQ(s.filter->stack_size, 2);
  EXPECT_EQ(TopOfStack(s.bottom), s.filter);
}

TEST(Request, CompletionRoutineRunsWithTheStatusAndTheDeviceAbove) {
  const Status statuses[] = {STATUS_SUCCESS, STATUS_DEVICE_DATA_ERROR};
  for (Status st : statuses) {
    // Mode 1, so the filter copies its location and its completion routine runs once per request.
    Stack s(1, st);
    int64_t live = LiveRequests();
    uint8_t buf[1024];
    uintptr_t info = 0;
    EXPECT_EQ(TransferAndWait(kMajorRead, s.filter, buf, sizeof buf, 0, &info), st);
    EXPECT_EQ(info, Succeeded(st) ? 1024u : 1024u);  // the bottom reports the length either way
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0], std::string("routine ") + StatusName(st));
    // A read makes the bottom return STATUS_PENDING, so the routine always sees pending_returned
    // set.
    EXPECT_TRUE(s.ext()->saw_pending);
    EXPECT_EQ(s.ext()->routine_device, s.filter);
    EXPECT_EQ(LiveRequests(), live);  // the built request was freed at the top
  }
}

TEST(Request, SkippingHandsTheSameLocationDown) {
  Stack s(0, STATUS_SUCCESS);
  Event done(EventKind::kNotification, false);
  IoStatusBlock sb;
  // A request built by hand with one location per device; the caller fills the next location,
  // which the filter's dispatch then sees as current.
  Request* r = AllocateRequest(s.filter->stack_size);
  NextLocation(r)->major = kMajorFlushBuffers;
  r->user_event = &done;
  r->user_status = &sb;
  r->free_when_done = true;
  EXPECT_EQ(CallDevice(s.filter, r), STATUS_SUCCESS);
  done.Wait();
  // 7 is the information the bottom reports for any non-read major, so this shows that the bottom
  // handled the skipped location.
  EXPECT_EQ(sb.information, 7u);
  EXPECT_TRUE(s.log.empty());
}

TEST(Request, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
  // Mode 2: the routine returns STATUS_MORE_PROCESSING_REQUIRED and the completion walk stops at
  // the filter.
  Stack s(2, STATUS_SUCCESS);
  Request* r = AllocateRequest(s.filter->stack_size);
  NextLocation(r)->major = kMajorFlushBuffers;
  bool final_ran = false;
  r->final_callback = [](Request*, void* c) { *static_cast<bool*>(c) = true; };
  r->final_context = &final_ran;
  CallDevice(s.filter, r);
  EXPECT_EQ(s.log.size(), 1u);
  EXPECT_FALSE(final_ran);  // the filter owns the request again
  CompleteRequest(r);       // the filter completes it itself
  EXPECT_TRUE(final_ran);
  // free_when_done is not set here, so the test frees the request itself.
  FreeRequest(r);
}

TEST(Request, PartialDescriptorsStayInsideTheirSource) {
  alignas(4096) static uint8_t buf[3 * 4096];
  // whole starts 100 bytes into the page-aligned buffer, so its start rounds down to buf and
  // byte_offset keeps the 100.
  DataDescriptor* whole = AllocateDescriptor(buf + 100, 8192, nullptr);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->start, buf);
  EXPECT_EQ(whole->byte_offset, 100u);
  DataDescriptor part;
  // 4096 bytes starting one page into whole: start buf + 4096, offset 100, first byte at buf +
  // 4196.
  EXPECT_TRUE(BuildPartialDescriptor(whole, &part, buf + 100 + 4096, 4096));
  EXPECT_EQ(part.start, buf + 4096);
  EXPECT_EQ(part.byte_offset, 100u);
  EXPECT_EQ(DescriptorAddress(&part), buf + 4196);
  // A zero-length part that begins exactly at whole's end (buf + 8292) is accepted.
  EXPECT_TRUE(BuildPartialDescriptor(whole, &part, buf + 100 + 8192, 0));
  // 4097 bytes from buf + 4196 end at buf + 8293, one byte past whole, so the build is refused, as
  // it is for a start one byte before whole.
  EXPECT_FALSE(BuildPartialDescriptor(whole, &part, buf + 100 + 4096, 4097));
  EXPECT_FALSE(BuildPartialDescriptor(whole, &part, buf + 99, 1));
  FreeDescriptor(whole);
}

TEST(Request, FreedRequestsAndDescriptorsAreReusedAndTheAccountsStayExact) {
  uint8_t buf[512];
  const PoolCounts before = PoolTotals();
  const int64_t live = LiveRequests();
  Request* r = AllocateRequest(3);
  ASSERT_NE(r, nullptr);
  // Bound to r, so freeing the request also frees this descriptor; two pool blocks are now
  // counted.
  ASSERT_NE(AllocateDescriptor(buf, sizeof buf, r), nullptr);
  r->flags = 0xFF;
  r->driver_context[0] = r;
  NextLocation(r)->parameters.transfer.length = 4096;
  EXPECT_EQ(PoolTotals().blocks, before.blocks + 2);
  EXPECT_EQ(LiveRequests(), live + 1);
  FreeRequest(r);  // both go to their lists, and count as freed
  EXPECT_EQ(PoolTotals().blocks, before.blocks);
  EXPECT_EQ(PoolTotals().bytes, before.bytes);
  EXPECT_EQ(LiveRequests(), live);

  // Taken from a list: counted again and as fresh as a new one.
  Request* again = AllocateRequest(3);
  ASSERT_EQ(again, r);
  EXPECT_EQ(again->flags, 0u);
  EXPECT_EQ(again->data, nullptr);
  EXPECT_EQ(again->driver_context[0], nullptr);
  // current is one past the location count (4 for a request of 3 locations), the same as a newly
  // built request.
  EXPECT_EQ(again->current, 4);
  EXPECT_EQ(NextLocation(again)->parameters.transfer.length, 0u);
  EXPECT_EQ(PoolTotals().blocks, before.blocks + 1);
  EXPECT_EQ(LiveRequests(), live + 1);
  FreeRequest(again);

  // The fault plan still applies to what the lists hold, and a refused block is not lost.
  {
    // Every pool allocation fails while this scope is alive, even when a freed block is waiting on
    // a list.
    PoolFaultScope nothing({.fail_all = true});
    EXPECT_EQ(AllocateRequest(3), nullptr);
    EXPECT_EQ(AllocateDescriptor(buf, sizeof buf, nullptr), nullptr);
  }
  EXPECT_EQ(PoolTotals().failures, before.failures + 2);
  EXPECT_EQ(LiveRequests(), live);
  // The refused allocations left the freed request on its list, so the next allocation returns it
  // again.
  Request* third = AllocateRequest(3);
  EXPECT_EQ(third, r);
  FreeRequest(third);
  EXPECT_EQ(PoolTotals().blocks, before.blocks);
}

}  // namespace
}  // namespace kern
