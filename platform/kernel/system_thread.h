// System threads of our kernel layer.
//
// A system thread runs a routine with one argument at passive level. Its priority is recorded
// (this host schedules all threads alike). The handle is kept by the creator; JoinSystemThread
// waits for the routine to return and releases the handle.
#pragma once
#include <cstdint>

namespace kern {

struct SystemThread;
using SystemThreadRoutine = void (*)(void* context);

// Starts `routine(context)` on a new thread; nullptr when no thread can be had.
SystemThread* CreateSystemThread(SystemThreadRoutine routine, void* context);
// Waits for the thread's routine to return and frees the handle. nullptr is ignored.
void JoinSystemThread(SystemThread* thread);
// Sets the calling thread's priority (1..31; 16 and up are the real-time range).
void SetCurrentThreadPriority(int32_t priority);
int32_t CurrentThreadPriority();

}  // namespace kern
