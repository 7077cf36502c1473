/*
 * The constructor starts the draining timer on the creating thread. Drain swaps the queue out
 * under the lock, so functions run unlocked and may Post again without deadlocking.
 */
#include "kvtserv/gui_queue.h"

namespace kvt {

GuiQueue::GuiQueue() {
  connect(&m_timer, &QTimer::timeout, this, [this] { Drain(); });
  m_timer.start(kGuiQueuePeriodMs);
}

void GuiQueue::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_work.push_back(std::move(fn));
}

void GuiQueue::Drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    work.swap(m_work);
  }
  for (auto& fn : work) fn();
}

}  // namespace kvt
