// The sounds that go with message boxes: a program beeps, then shows its box.
//
// On a display the sound is the display's bell (every kind sounds the same there). In every
// session the beep is also recorded, one line per beep appended to DIR/run/desktop/sounds.log
// (the kind's name: "simple", "ok", "error", "question", "warning", "information"), so a test
// without a display, or one that cannot hear Xvfb, sees it. A beep that cannot be sounded or
// recorded is dropped: the box comes anyway.
#pragma once
#include <cstdint>

#include "platform/ui/desktop_session.h"

namespace ui {

// The kinds by the numbers the programs pass (their message boxes' icon flags).
enum class BeepKind : uint32_t {
  kSimple = 0xFFFFFFFF,
  kOk = 0x00,
  kError = 0x10,
  kQuestion = 0x20,
  kWarning = 0x30,
  kInformation = 0x40,
};

const char* BeepKindName(BeepKind kind);

// Sounds `kind`; true when it reached the display's bell or, without a display, the record.
bool Beep(const DesktopSession& session, BeepKind kind = BeepKind::kWarning);

}  // namespace ui
