// The FAT root-directory writer over hostile volumes: the layout, the FAT and the root are read
// from the input, then a file is looked up, read, created, grown, shrunk and removed. Nothing may
// read or write outside the volume file, loop without bound, or crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/fat_root_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const int fd = ::memfd_create("fat", 0);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  win32::FatRootFiles files;
  if (win32::FatRootFiles::Open("/proc/self/fd/" + std::to_string(fd), &files) == win32::kOk) {
    (void)files.FreeBytes();
    uint64_t length = 0;
    uint8_t attributes = 0;
    if (files.Stat("STORAGE.KOR", &length, &attributes) == win32::kOk) {
      std::vector<uint32_t> chain;
      (void)files.Chain("STORAGE.KOR", &chain);
      uint8_t head[1024];
      (void)files.ReadAt("STORAGE.KOR", 0, head, length < sizeof head ? length : sizeof head);
      (void)files.Resize("STORAGE.KOR", length / 2);
      (void)files.Remove("STORAGE.KOR");
    }
    if (files.Create("STORKOR.TMP", win32::kFatHidden) == win32::kOk) {
      (void)files.Resize("STORKOR.TMP", 4096);
      (void)files.WriteAt("STORKOR.TMP", 0, data, size < 512 ? size : 512);
      (void)files.Rename("STORKOR.TMP", "STORAGE.KOR");
    }
  }
  ::close(fd);
  return 0;
}
