// The driver's trace output. Every trace goes to the driver's TraceLog and is switched by its
// trace flags; traces never change what the driver does.
#pragma once
#include "kordrv/records.h"

namespace kor {

// "KorBreakPoint hit at <module> line <site>\n" when break-point traces are on.
void TraceBreak(KorDriver* driver, const char* module, int site);
// A trace printed when any of `flags` is on.
void TraceIf(KorDriver* driver, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kor

// Break-point trace naming the source module and the line of the site.
#define KOR_BREAK(driver, module) ::kor::TraceBreak((driver), (module), __LINE__)
