/*
 * Sends each message box to the handler that has been put in place. Without one it shows a Qt box,
 * and without a desktop it prints to standard error and takes the default answer.
 */
#include "setup/message_box.h"

#include <cstdio>
#include <mutex>

#include "setup/setup_dialogs.h"

namespace setup {
namespace {

std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}
MessageBoxHandler& Handler() {
  static MessageBoxHandler handler;
  return handler;
}

}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> hold(HandlerLock());
  // The lock keeps a swap from racing a box that is being shown. The old handler is returned so a
  // test can put it back.
  MessageBoxHandler before = std::move(Handler());
  Handler() = std::move(handler);
  return before;
}

BoxAnswer ShowMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons) {
  // The handler is copied under the lock and called outside it, so it can show boxes itself or
  // replace the handler without deadlocking.
  MessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> hold(HandlerLock());
    handler = Handler();
  }
  if (handler) return handler(text, caption, buttons);
  if (auto answer = ShowQtMessageBox(text, caption, buttons)) return *answer;
  std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
  // Without a handler or a desktop, a yes/no question is answered No.
  return buttons == BoxButtons::kYesNo ? BoxAnswer::kNo : BoxAnswer::kOk;
}

}  // namespace setup
