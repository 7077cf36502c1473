// Writes the first status record of a storage file into a disk image, as the setup program does:
// password "password" and the given next-boot code (host/tests/status_record_writer.h).
//
// usage: write_status_record IMAGE ntfs|fat32 FIRST_SECTOR CODE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/tests/status_record_writer.h"

int main(int argc, char** argv) {
  const std::string kind = argc == 5 ? argv[2] : "";
  if (kind != "ntfs" && kind != "fat32") {
    std::fprintf(stderr, "usage: write_status_record IMAGE ntfs|fat32 FIRST_SECTOR CODE\n");
    return 2;
  }
  std::string error;
  const auto start = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto code = static_cast<uint8_t>(std::strtoul(argv[4], nullptr, 10));
  if (!host::WriteStatusRecordTo(argv[1], kind == "ntfs", start, code, &error)) {
    std::fprintf(stderr, "write_status_record: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
