// Ending a running program of the machine that keeps a single-instance mutex and leaves when a
// registered message is broadcast: the status program ("KorStatPreventSecondInstance", "Kor Close
// Message") and, on the 95 family, the network control service ("VirOvirPreventSecondInstance",
// "Kor Serv Close Message").
//
// The mutex is made; when it already existed (the program runs) the message goes to every
// top-level window and the mutex is waited for, which the program gives up as it ends. The
// message is posted again every half second of the wait, for a program that was still starting
// and had no window yet. The mutex
// is then released and closed, so a program started later does not take itself for a second
// one. The wait is bounded (a program that does not end makes the call fail with the timeout).
#pragma once
#include <cstdint>
#include <string>

#include "setup/setup_machine.h"

namespace setup {

constexpr const char* kStatusProgramMutex = "KorStatPreventSecondInstance";
constexpr const char* kStatusProgramCloseMessage = "Kor Close Message";
constexpr const char* kServiceMutex = "VirOvirPreventSecondInstance";
constexpr const char* kServiceCloseMessage = "Kor Serv Close Message";
constexpr uint32_t kProgramStopTimeoutMs = 60000;

// 0 when the program was not running or has ended (the wait's result: 0, or 0x80 when it died
// owning the mutex), 0x102 when it did not end in time, else the error number.
int StopProgram(const SetupMachine& machine, const char* mutex_name, const char* message_name,
                uint32_t timeout_ms = kProgramStopTimeoutMs);

}  // namespace setup
