/*
 * Trace lines go to the driver's TraceLog only when the driver is non-null and its trace flags
 * share a bit with the requested flags; otherwise each call returns without output.
 */
#include "kordrv/trace.h"

#include <cstdarg>

namespace kor {

void TraceBreak(KorDriver* driver, const char* module, int site) {
  if (driver == nullptr || (driver->trace_flags & kTraceBreakPoints) == 0) return;
  driver->trace.Print("KorBreakPoint hit at %s line %d\n", module, site);
}

void TraceIf(KorDriver* driver, uint32_t flags, const char* format, ...) {
  if (driver == nullptr || (driver->trace_flags & flags) == 0) return;
  va_list args;
  va_start(args, format);
  driver->trace.PrintV(format, args);
  va_end(args);
}

}  // namespace kor
