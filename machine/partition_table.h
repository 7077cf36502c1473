// Whether a disk of the machine holds a partition: read from its partition table, without a boot.
//
// The programs' side asks this to tell a drive that is a volume (reachable only while mounted)
// from a drive that is a plain folder of a test machine. Reads the master boot record (sector 0,
// ending in 55 AA): partitions 1 to 4 are its entries; 5 and up the logical partitions of its
// extended one, in the order of their chain (at most 128 followed). A protective record of a GUID
// partition table counts as holding every partition asked for.
#pragma once
#include <string>

namespace machine {

bool DiskHoldsPartition(const std::string& disk_path, int partition);

}  // namespace machine
