/*
 * Wraps std::thread in a heap handle that the caller sees only as a pointer. A failed allocation
 * or thread start yields nullptr instead of an exception, and joining frees the handle. Priority
 * is a per-thread number, starting at 8, that is only stored.
 */
#include "platform/kernel/system_thread.h"

#include <new>
#include <thread>

namespace kern {
namespace {
thread_local int32_t g_priority = 8;
}

struct SystemThread {
  std::thread thread;
};

SystemThread* CreateSystemThread(SystemThreadRoutine routine, void* context) {
  auto* t = new (std::nothrow) SystemThread;
  if (t == nullptr) return nullptr;
  try {
    t->thread = std::thread([routine, context] { routine(context); });
  } catch (...) {
    delete t;
    return nullptr;
  }
  return t;
}

void JoinSystemThread(SystemThread* thread) {
  if (thread == nullptr) return;
  if (thread->thread.joinable()) thread->thread.join();
  delete thread;
}

void SetCurrentThreadPriority(int32_t priority) { g_priority = priority; }
int32_t CurrentThreadPriority() { return g_priority; }

}  // namespace kern
