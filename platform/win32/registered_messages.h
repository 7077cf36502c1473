// Registered window messages of a machine: a name maps to one number, from 0xC000 up, that every
// process of the machine gets for it for as long as the machine's run folder lasts (the folder
// goes with a boot, so a number is stable for one start of the machine, as on the platform).
//
//   DIR/run/messages        one line per name: "C000 Kor Close Message" (hex number, blank, name)
//   DIR/run/messages.lock   taken (flock) while a name is looked up or added
//
// Names are compared without regard to case (ASCII letters) and keep the case of their first
// registration. The file is replaced whole (write, flush, rename) so a reader never sees half of
// it; a registration killed half-way leaves the numbers given before it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/error_codes.h"

namespace win32 {

constexpr uint32_t kFirstRegisteredMessage = 0xC000;
constexpr uint32_t kLastRegisteredMessage = 0xFFFF;
constexpr size_t kMaxMessageName = 255;

// The number of `name` on the machine in `machine_directory`, given now when it has none.
// Errors: 87 an empty name or one over kMaxMessageName bytes or holding a line break, 8 every
// number is taken, 5 the run folder cannot be written.
ErrorCode RegisterMessageName(const std::string& machine_directory, std::string_view name,
                              uint32_t* number);

}  // namespace win32
