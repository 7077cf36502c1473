/*
 * Gives each window a QObject on the thread that created it, which the bus knows by handle.
 * Messages posted through the bus arrive as events and reach the window's procedure, or the
 * default one, through Call. Timers are keyed by id and set or killed only on the owner thread.
 * Destroy and the destructor both drop the timers before leaving the bus, and a cleared alive_
 * turns later calls into no-ops. Quitting is per thread: PostQuitMessage posts a courier that
 * exits every loop RunMessageLoop runs there, or is kept pending when no loop runs yet.
 */
#include "platform/win32/window.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <vector>

#include "platform/win32/bus_endpoint.h"
#include "platform/win32/desktops.h"
#include "platform/win32/registered_messages.h"
#include "platform/win32/thread_handoff.h"

namespace win32 {

ErrorCode Window::Create(std::string_view class_name, std::string_view title,
                         Procedure procedure, std::unique_ptr<Window>* out) {
  // Without a QCoreApplication there is nothing to deliver events or run timers.
  if (QCoreApplication::instance() == nullptr) return kErrorNotReady;
  {
    // A thread Qt did not start gets its event dispatcher here, so that timers and socket
    // notifiers work on it from the start.
    QEventLoop ensure_dispatcher;
  }
  std::unique_ptr<Window> window(new Window);
  window->class_name_ = class_name;
  window->title_ = title;
  window->station_ = ProcessWindowStation();
  window->desktop_ = ThreadDesktop();
  window->procedure_ = std::move(procedure);
  window->alive_ = true;
  if (ErrorCode e = bus::AddWindow(window.get(), &window->handle_); e != kOk) {
    // Cleared so that destroying the discarded window does not remove it from the bus.
    window->alive_ = false;
    return e;
  }
  *out = std::move(window);
  return kOk;
}

Window::~Window() {
  timers_.clear();
  if (alive_) bus::RemoveWindow(this);
  alive_ = false;
}

bool Window::IsAlive() const { return alive_; }

std::string Window::Title() const {
  std::lock_guard<std::mutex> hold(title_lock_);
  return title_;
}

ErrorCode Window::SetTitle(std::string_view title) {
  if (!alive_) return kErrorInvalidWindowHandle;
  {
    std::lock_guard<std::mutex> hold(title_lock_);
    title_ = title;
  }
  bus::Republish();
  return kOk;
}

int64_t Window::Call(uint32_t message, uint64_t wparam, int64_t lparam) {
  if (!alive_) return 0;
  return procedure_ ? procedure_(*this, message, wparam, lparam)
                    : DefaultWindowProcedure(*this, message, wparam, lparam);
}

void Window::Destroy() {
  if (!alive_) return;
  // The procedure sees kMessageDestroy while the window is still alive, before its timers and bus
  // entry go.
  Call(kMessageDestroy, 0, 0);
  timers_.clear();
  alive_ = false;
  bus::RemoveWindow(this);
}

bool Window::OnOwnerThread() const { return QThread::currentThread() == thread(); }

ErrorCode Window::SetTimer(uint64_t id, uint32_t period_ms) {
  if (!alive_) return kErrorInvalidWindowHandle;
  if (!OnOwnerThread()) return kErrorAccessDenied;
  timers_.erase(id);  // setting a running timer starts its period again
  // A tick that arrives after KillTimer finds no entry for its id and is dropped.
  timers_[id] = CurrentTimerClock().StartPeriodic(this, period_ms, [this, id] {
    if (timers_.count(id) != 0) Call(kMessageTimer, id, 0);
  });
  return kOk;
}

ErrorCode Window::KillTimer(uint64_t id) {
  if (!alive_) return kErrorInvalidWindowHandle;
  if (!OnOwnerThread()) return kErrorAccessDenied;
  timers_.erase(id);
  return kOk;
}

bool Window::event(QEvent* event) {
  MarkTakenOver(event);  // a message event comes from the bus's receiving thread
  if (event->type() == bus::MessageEventType()) {
    const auto* m = static_cast<const bus::MessageEvent*>(event);
    Call(m->message, m->wparam, m->lparam);
    return true;
  }
  return QObject::event(event);
}

int64_t DefaultWindowProcedure(Window& window, uint32_t message, uint64_t, int64_t) {
  // Close destroys the window; any other message returns 0.
  if (message == kMessageClose) window.Destroy();
  return 0;
}

ErrorCode PostWindowMessage(WindowHandle window, uint32_t message, uint64_t wparam,
                            int64_t lparam) {
  if (window == kNoWindow) return kErrorInvalidWindowHandle;
  return bus::Post(window, message, wparam, lparam);
}

uint32_t RegisterWindowMessageName(std::string_view name) {
  uint32_t number = 0;
  // 0 stands for a failed registration.
  if (RegisterMessageName(BusMachine(), name, &number) != kOk) return 0;
  return number;
}

namespace {

// The quit request of one thread: the loops RunMessageLoop runs there, and a quit that came
// before any loop.
struct ThreadQuit {
  std::vector<QEventLoop*> loops;
  bool pending = false;
  int code = 0;
};
thread_local ThreadQuit thread_quit;

// Carries a posted quit to its thread's event loop, behind what was posted before it.
class QuitCourier final : public QObject {
 public:
  explicit QuitCourier(int code) : code_(code) {}

 protected:
  bool event(QEvent* event) override {
    if (event->type() != QEvent::User) return QObject::event(event);
    ThreadQuit& q = thread_quit;
    q.code = code_;
    if (q.loops.empty()) {
      // A quit that comes before any loop is kept, so the next RunMessageLoop returns its code at
      // once.
      q.pending = true;
    } else {
      // Every nested loop on the thread exits with the code, not only the innermost.
      for (QEventLoop* loop : q.loops) loop->exit(code_);
    }
    deleteLater();
    return true;
  }

 private:
  int code_;
};

}  // namespace

int RunMessageLoop() {
  ThreadQuit& q = thread_quit;
  if (q.pending) {
    q.pending = false;
    return q.code;
  }
  QEventLoop loop;
  // Registered only while it runs; pop_back matches because nested loops finish innermost first.
  q.loops.push_back(&loop);
  const int code = loop.exec();
  q.loops.pop_back();
  return code;
}

void PostQuitMessage(int exit_code) {
  if (QCoreApplication::instance() == nullptr) return;
  {
    // As in Create, makes sure this thread has a dispatcher, so the courier's event is delivered
    // on this thread.
    QEventLoop ensure_dispatcher;
  }
  auto* courier = new QuitCourier(exit_code);
  QCoreApplication::postEvent(courier, new QEvent(QEvent::User));
}

}  // namespace win32
