// Hand-over of an object from one thread to another through a queue inside Qt (posted events),
// told to the thread checker. Qt orders the post before the delivery, but inside a library built
// without the checker, so a checking build would take the receiver's first read for a race with
// the sender's writes. The sender marks the object handed over just before posting it; the
// receiver marks it taken over before its first read. Both do nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KORVANE_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_THREAD_CHECKER 1
#endif
#endif

#ifdef KORVANE_THREAD_CHECKER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace win32 {

inline void MarkHandedOver([[maybe_unused]] void* object) {
#ifdef KORVANE_THREAD_CHECKER
  __tsan_release(object);
#endif
}

inline void MarkTakenOver([[maybe_unused]] void* object) {
#ifdef KORVANE_THREAD_CHECKER
  __tsan_acquire(object);
#endif
}

}  // namespace win32
