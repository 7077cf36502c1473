// The storage files' setup as the drive-list export does it: the dialog sequence (drives, a size
// per drive, the password, the wait window) or, without dialogs, the re-creation of every fixed
// drive's file at its default size. Each file is made by a worker thread of its own while the
// caller's thread looks at it every 500 ms (and keeps the wait window's progress going).
//
// Results: 1 every chosen drive done (always at least one), 0 cancelled or nothing chosen, or
// refused because the machine is protected now (its writes would land in the redirection map,
// which the file's zeros would fill), -1 some drive failed (the others are still done; the
// dialogs name the failed ones in a box).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "setup/setup_dialogs.h"
#include "setup/setup_machine.h"

namespace setup {

constexpr int kFlagDoNotProtect = 0x1;   // next-boot code 22 instead of 21
constexpr int kFlagNoPasswordDialog = 0x4;
constexpr int kFlagAllSelected = 0x8;
constexpr size_t kMaxPasswordCopy = 256;
constexpr int kPollMilliseconds = 500;

// `text1` is the password when no dialog asks for it (null counts as empty); `text2` "0" selects
// the dialogs, anything else (null too) re-creation. `dialogs` may be null (no desktop): the
// dialog sequence is then cancelled at once.
int SetUpStorageFiles(const SetupMachine& machine, const char* text1, const char* text2, int flags,
                      StorageDialogs* dialogs);

// Runs `work` on a thread of its own and calls `poll` every `period_ms` until it has finished.
void RunPolled(const std::function<void()>& work, const std::function<void()>& poll,
               int period_ms = kPollMilliseconds);

}  // namespace setup
