// KorStat's message boxes: every box is preceded by the warning beep and traced ("box" lines,
// trace.h). Texts are code page 1252, as the text table holds them.
//
// A box is either asked (modal: the call returns the answer, running its own event loop) or shown
// (not blocking: the call returns at once and `closed` runs when the person closes it), which is
// how the storage monitor keeps its timer running under its warnings.
//
// On screen (QtMessageBoxes) a box has no parent and is centred on the screen; "kept above" is a
// window kept on top of the others, offset from any box still open; "system-modal" is application-modal and kept above, as the
// display server has no system-modal windows. A question has Yes and No and the question icon;
// every other box has OK and the warning icon, success messages included.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/desktop_session.h"
#include "status/trace.h"

class QMessageBox;

namespace korstat {

enum class BoxKind { kWarning, kQuestion };
enum class BoxAnswer { kOk, kYes, kNo };

struct BoxRequest {
  std::string caption;  // code page 1252
  std::string text;     // code page 1252
  BoxKind kind = BoxKind::kWarning;
  bool kept_above = false;
  bool system_modal = false;
};

class MessageBoxes {
 public:
  // `session` receives the beeps; `trace` the box lines.
  MessageBoxes(const ui::DesktopSession& session, const Trace& trace);
  virtual ~MessageBoxes() = default;

  // Beep, trace, and the box until it is answered.
  BoxAnswer Ask(const BoxRequest& request);
  // Beep, trace, and the box left open; `closed` (may be empty) runs when it goes.
  void Show(const BoxRequest& request, std::function<void()> closed);

 protected:
  virtual BoxAnswer RunBox(const BoxRequest& request) = 0;
  virtual void OpenBox(const BoxRequest& request, std::function<void()> closed) = 0;

 private:
  void Announce(const BoxRequest& request);

  ui::DesktopSession session_;
  const Trace& trace_;
};

// The box on the screen for `request`, not yet shown; the caller owns it. Enter presses the
// focused button (Yes or OK when none has focus); a box made while others are shown is offset
// from them.
QMessageBox* MakeQtBox(const BoxRequest& request);

// Boxes on the screen (Qt widgets).
class QtMessageBoxes final : public MessageBoxes {
 public:
  using MessageBoxes::MessageBoxes;

 protected:
  BoxAnswer RunBox(const BoxRequest& request) override;
  void OpenBox(const BoxRequest& request, std::function<void()> closed) override;
};

}  // namespace korstat
