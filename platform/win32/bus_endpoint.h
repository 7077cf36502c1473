// This process's place on the machine's message bus.
//
// The machine is the one named by SelectBusMachine, else $KORVANE_MACHINE, else the default
// machine directory. When the process makes its first window, it joins the bus: it takes its
// entry in the window directory (window_directory.h) and binds a datagram socket
// DIR/run/bus/PID.sock, read by one receiving thread. A message posted to a window of another
// process travels as one datagram to that process's socket; its receiving thread hands it to
// the window's thread with QCoreApplication::postEvent, so it is delivered by that thread's
// event loop, nested loops included. A broadcast is one datagram to every living process on the
// bus (and the same posting to this process's own windows). Leaving: at process exit, or never
// for a killed process, whose files the next enumeration removes.
#pragma once
#include <QEvent>
#include <QThread>
#include <cstdint>
#include <string>

#include "platform/win32/error_codes.h"
#include "platform/win32/window_directory.h"

namespace win32 {

class Window;

// Chooses the machine of the bus; only before the first window or post of the process.
void SelectBusMachine(const std::string& machine_directory);
// The machine directory the bus is on.
std::string BusMachine();

namespace bus {

// Joins the bus if needed and lists the window; assigns its handle.
ErrorCode AddWindow(Window* window, WindowHandle* handle);
void RemoveWindow(Window* window);
// Writes this process's window list again (after a title changed).
void Republish();
ErrorCode Post(WindowHandle target, uint32_t message, uint64_t wparam, int64_t lparam);
// The thread of a window of this process, or nullptr.
QThread* ThreadOfWindow(WindowHandle window);
// The QEvent type that carries posted messages to Window::event.
int MessageEventType();

struct MessageEvent final : QEvent {
  MessageEvent(uint32_t m, uint64_t w, int64_t l)
      : QEvent(static_cast<QEvent::Type>(MessageEventType())), message(m), wparam(w), lparam(l) {}
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
};

}  // namespace bus
}  // namespace win32
