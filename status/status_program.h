// What every part of KorStat shares for the life of the process: the state start-up settles (the
// edition, whether the machine is protected now, the wallpaper chosen) and the services the parts
// use (the machine, the driver, the message boxes, the trace, the text table, the hot keys, the
// drive-list dialog of the setup library and the machine's restart). Start-up fills it before the
// main window exists; nothing in it changes afterwards except through start-up.
#pragma once
#include <functional>
#include <string>

#include "common/text_table.h"
#include "machine/machine.h"
#include "platform/ui/desktop_session.h"
#include "platform/ui/hot_keys.h"
#include "platform/win32/error_codes.h"
#include "status/message_boxes.h"
#include "status/protection_driver.h"
#include "status/trace.h"

namespace korstat {

struct StatusProgram {
  // Settled by start-up.
  bool second_edition = false;
  bool unprotected_now = false;
  std::string wallpaper_path;  // Windows path; empty when none was found

  // The services.
  machine::Machine machine;
  ProtectionDriver* driver = nullptr;
  MessageBoxes* boxes = nullptr;
  const Trace* trace = nullptr;
  kor::TextTable table;
  ui::HotKeys* hot_keys = nullptr;
  // The setup library's drive-list dialog export (the Configure command): (text 1, text 2,
  // edition flags), its answer ignored. Null: Configure does nothing.
  std::function<int(const char* text1, const char* text2, int flags)> drive_list_dialog;
  // Asks the machine for a forced restart: kOk when it was taken.
  std::function<win32::ErrorCode()> reboot;
};

}  // namespace korstat
