// File systems served by FUSE programs that stay in the foreground (ntfs-3g -o no_detach,
// nbdfuse): started as daemons of their own, and taken down by unmounting and then
// waiting for the program to end, because only then has it written everything back.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace machine {

// Whether `path` is a mount point (listed in the mount table, even when its program has died).
bool IsMountPoint(const std::string& path);

// Starts `argv` (a FUSE program that mounts `mount_point` and stays in the foreground) with its
// output appended to `log_file`, and waits up to `timeout_ms` for the mount to appear. Returns the
// program's process id, or -1 with a message (the program is stopped again then).
pid_t StartFuseMount(const std::vector<std::string>& argv, const std::string& mount_point,
                     const std::string& log_file, int timeout_ms, std::string* error);

// Unmounts `mount_point` (when mounted) and waits up to `timeout_ms` for `pid` (when > 0) to end.
// False with a message when the unmount is refused (the folder is busy) or the program does not
// end in time.
bool StopFuseMount(const std::string& mount_point, pid_t pid, int timeout_ms, std::string* error);

// Takes `mount_point` down without writing anything back, for a mount whose volume is gone (its
// boot was killed): detached at once even when busy (fusermount -u -z), and its program `pid`
// killed when it still runs under the name `program` (a pid a new process reuses is left alone).
void DetachFuseMount(const std::string& mount_point, pid_t pid, const std::string& program);

// The tail of `log_file` (at most `bytes`), for messages.
std::string LogTail(const std::string& log_file, size_t bytes = 1500);

}  // namespace machine
