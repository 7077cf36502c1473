// Windows of the programs: hidden top-level windows with a window procedure, reached by posted
// messages from any thread and any process of the machine (the message bus, bus_endpoint.h).
//
// A Window belongs to the thread that creates it (a Qt thread: the thread's event loop is its
// message queue). Messages posted to it, from this process or another, are delivered to its
// procedure by that thread's event loop, nested loops included: while the thread has a modal
// dialog or a message box open, posted messages still arrive. The window is listed on the bus
// with its title, class and desktop (the creating thread's, desktops.h) until it is destroyed.
//
// Window timers (SetTimer/KillTimer) belong to the window's thread: only that thread may set
// or kill them (5 otherwise). Setting a timer that runs starts its period again; it then fires
// every period as a timer message (wparam = the timer's id) until killed. The clock behind them
// is window_timer.h's.
//
// Create needs a QCoreApplication. Destroy a window on its own thread.
#pragma once
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/error_codes.h"
#include "platform/win32/window_directory.h"
#include "platform/win32/window_timer.h"

namespace win32 {

// Message numbers the layer itself uses.
constexpr uint32_t kMessageDestroy = 0x0002;
constexpr uint32_t kMessageClose = 0x0010;
constexpr uint32_t kMessageTimer = 0x0113;
constexpr uint32_t kMessageUser = 0x0400;

constexpr ErrorCode kErrorInvalidWindowHandle = 1400;
constexpr ErrorCode kErrorQueueFull = 1816;

class Window final : public QObject {
 public:
  using Procedure =
      std::function<int64_t(Window& window, uint32_t message, uint64_t wparam, int64_t lparam)>;

  // A new top-level window of class `class_name` titled `title` on the calling thread's desktop.
  // Errors: 21 no QCoreApplication, 5 the machine's run folder cannot be written, 206 the
  // machine's path is too long for the bus socket's address (108 bytes).
  static ErrorCode Create(std::string_view class_name, std::string_view title,
                          Procedure procedure, std::unique_ptr<Window>* out);
  ~Window() override;  // off the bus and its timers gone (the procedure is not called)

  WindowHandle handle() const { return handle_; }
  bool IsAlive() const;
  const std::string& ClassName() const { return class_name_; }
  const std::string& Station() const { return station_; }
  const std::string& Desktop() const { return desktop_; }
  std::string Title() const;
  ErrorCode SetTitle(std::string_view title);

  // Runs the procedure now on the calling thread (the window's own), as a sent message does.
  int64_t Call(uint32_t message, uint64_t wparam, int64_t lparam);
  // The destroy message to the procedure, then off the bus; timers killed; later posts fail.
  void Destroy();

  ErrorCode SetTimer(uint64_t id, uint32_t period_ms);
  ErrorCode KillTimer(uint64_t id);  // a timer that is not set: nothing happens

 protected:
  bool event(QEvent* event) override;

 private:
  Window() = default;
  bool OnOwnerThread() const;

  WindowHandle handle_ = kNoWindow;
  std::string class_name_;
  std::string station_;
  std::string desktop_;
  Procedure procedure_;
  mutable std::mutex title_lock_;
  std::string title_;  // guarded by title_lock_ (the bus reads it to list the window)
  bool alive_ = false;  // owner thread only
  std::map<uint64_t, std::unique_ptr<TimerClock::Timer>> timers_;  // owner thread only
};

// What the platform does with a message a procedure leaves alone: the close request destroys
// the window; everything else gives 0.
int64_t DefaultWindowProcedure(Window& window, uint32_t message, uint64_t wparam, int64_t lparam);

// Queues a message for `window` (of any process of the machine) and returns at once;
// kAllTopLevelWindows posts it to every top-level window of the machine. Errors: 1400 no such
// window, 1816 the receiving process does not take messages (its queue stays full).
ErrorCode PostWindowMessage(WindowHandle window, uint32_t message, uint64_t wparam,
                            int64_t lparam);

// The machine-wide number of a registered message name (registered_messages.h), or 0 when it
// cannot be had.
uint32_t RegisterWindowMessageName(std::string_view name);

// Runs the calling thread's message loop (its Qt event loop) until PostQuitMessage is called on
// this thread; returns the code given there. A quit posted before the loop runs ends it at once.
int RunMessageLoop();
void PostQuitMessage(int exit_code);

}  // namespace win32
