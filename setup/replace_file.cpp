/*
 * Writes the bytes to "<host path>.new", flushes them with fsync and renames that file over the
 * target; after a failed write, flush or rename, the temporary file is unlinked.
 */
#include "setup/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/win32/windows_paths.h"

namespace setup {

bool ReplaceFile(const SetupMachine& machine, const std::string& windows_path, const std::string& bytes) {
  win32::ResolvedPath r;
  // A missing target is allowed and becomes a new file; only its folder must exist.
  if (machine.paths.Resolve(windows_path, &r) != win32::kOk || !r.parent_exists || r.is_directory) {
    return false;
  }
  const std::string temporary = r.host_path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // fsync runs even after a short write, but either failure keeps ok false.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || std::rename(temporary.c_str(), r.host_path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace setup
