// Work handed to the GUI thread (where the warning window lives) from other threads: Post
// queues a function under a lock, and a timer of the GUI thread runs what is queued every
// kGuiQueuePeriodMs, in order. The lock makes the hand-over plain to the thread checkers, which
// cannot follow Qt's own cross-thread events.
//
// Make it on the GUI thread; Post from any thread.
#pragma once
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <mutex>

namespace kvt {

constexpr int kGuiQueuePeriodMs = 20;

class GuiQueue final : public QObject {
 public:
  GuiQueue();
  void Post(std::function<void()> fn);
  // Runs what is queued now (the GUI thread only).
  void Drain();

 private:
  QTimer m_timer;
  std::mutex m_lock;
  std::deque<std::function<void()>> m_work;
};

}  // namespace kvt
