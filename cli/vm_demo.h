// korvane demo --vm: the main job with a real operating system on the protected disk. A bootable
// sample machine (cli/sample_machine.h) in a temporary folder runs the guest script of the guest
// folder (demo.sh, from scripts/guest/) from its E: drive, under `korvane machine start --vm`:
// the guest changes C: and D:, fills the storage, reboots and finds them as they were, E:
// keeping its change; protection is switched off with the password and the machine rebooted
// (the guest's power button); the guest's change then outlives its own reboot, and its power-off
// is the machine's. Every line the guest says is shown with the seconds since the start; the
// last line is PASS or FAIL.
#pragma once
#include <cstdint>

namespace cli {

// The storage size of its machine: the guest fills D: past its storage, so the storage must be
// smaller than what D: has free.
constexpr uint32_t kVmDemoStorageMb = 16;

// Exit status: kExitOk PASS, kExitFailure FAIL or a step that could not run.
int RunVmDemo(bool keep, uint32_t storage_mb);

}  // namespace cli
