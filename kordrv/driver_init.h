// The per-disk initialisation both frames run: defaults and the lock record, the partition scan,
// the redirection tables and the refill thread. True when the disk is protected from now on.
#pragma once
#include "kordrv/records.h"

namespace kor {

bool InitializeDriver(DriveRecord* drive);

}  // namespace kor
