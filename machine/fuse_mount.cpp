/*
 * Starts, checks and stops foreground FUSE programs by reading the kernel's mount table instead of
 * touching the mounted folder. StartFuseMount spawns the program and polls IsMountPoint until the
 * folder shows up, the program dies or time runs out; StopFuseMount unmounts and then waits for
 * the program to exit; DetachFuseMount unmounts lazily and kills the program only when its name
 * still matches. LogTail turns a program's log into the text of an error message.
 */
#include "machine/fuse_mount.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "machine/process.h"

namespace machine {
namespace fs = std::filesystem;

bool IsMountPoint(const std::string& path) {
  // Read from the mount table rather than compared by device, so that a mount whose program
  // has died (where any stat fails) still counts and can be taken down.
  const fs::path p = fs::path(path).lexically_normal();
  std::error_code ec;
  // Only the parent folder is resolved, so symlinks above the folder still match the absolute path
  // the kernel lists; the last part is not resolved because a stat on a mount whose program died
  // fails.
  const fs::path parent = fs::canonical(p.parent_path().empty() ? "." : p.parent_path(), ec);
  if (ec) return false;
  const std::string want = (parent / p.filename()).string();
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent_id, device, root, point;
    // The fifth field of each mountinfo line is the mount point; a line with fewer fields is
    // skipped.
    if (!(fields >> id >> parent_id >> device >> root >> point)) continue;
    // Octal escapes for blanks, tabs, line breaks and backslashes.
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      // A backslash followed by three octal digits becomes the single byte they encode; any other
      // backslash is kept as it is.
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string digits = point.substr(i + 1, 3);
        if (digits.find_first_not_of("01234567") == std::string::npos) {
          unescaped += static_cast<char>(std::stoi(digits, nullptr, 8));
          i += 3;
          continue;
        }
      }
      unescaped += point[i];
    }
    if (unescaped == want) return true;
  }
  return false;
}

std::string LogTail(const std::string& log_file, size_t bytes) {
  std::ifstream in(log_file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // A log of 2000 bytes with `bytes` 1500 gives "..." and then its last 1500 bytes; a missing or
  // empty log gives an empty string.
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

pid_t StartFuseMount(const std::vector<std::string>& argv, const std::string& mount_point,
                     const std::string& log_file, int timeout_ms, std::string* error) {
  pid_t pid = SpawnDaemon(argv, log_file, error);
  if (pid < 0) return -1;
  // Polls every 20 ms, so a `timeout_ms` of 3000 gives 151 checks; the mount is checked before
  // liveness, so a program that mounted and then exited still counts as mounted.
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (IsMountPoint(mount_point)) return pid;
    if (!ProcessAlive(pid)) {
      std::string said = LogTail(log_file);
      *error = argv[0] + " could not mount " + mount_point + (said.empty() ? "" : ":\n" + said);
      return -1;
    }
    ::usleep(20000);
  }
  ::kill(pid, SIGTERM);
  WaitForExit(pid, 5000);
  *error = argv[0] + " did not mount " + mount_point + " within " +
           std::to_string(timeout_ms / 1000) + " seconds";
  return -1;
}

bool StopFuseMount(const std::string& mount_point, pid_t pid, int timeout_ms, std::string* error) {
  // A folder that is no longer listed skips straight to waiting for the program, so a second call
  // after a failed wait can still succeed.
  if (IsMountPoint(mount_point)) {
    const std::string tool = FindProgram("fusermount3").empty() ? "fusermount" : "fusermount3";
    ProgramRun run;
    if (!RunProgram({tool, "-u", mount_point}, "", 60, &run, error)) {
      // Only output that contains "busy" replaces the error that RunProgram set.
      if (run.output.find("busy") != std::string::npos) {
        *error = mount_point + " is busy: a program still uses files in it";
      }
      return false;
    }
  }
  if (pid > 0 && !WaitForExit(pid, timeout_ms)) {
    *error = "the file system program (process " + std::to_string(pid) + ") of " + mount_point +
             " did not end within " + std::to_string(timeout_ms / 1000) + " seconds";
    return false;
  }
  return true;
}

void DetachFuseMount(const std::string& mount_point, pid_t pid, const std::string& program) {
  if (IsMountPoint(mount_point)) {
    const std::string tool = FindProgram("fusermount3").empty() ? "fusermount" : "fusermount3";
    ProgramRun run;
    std::string ignored;
    RunProgram({tool, "-u", "-z", mount_point}, "", 60, &run, &ignored);
  }
  // The lazy unmount's result is ignored; a pid that is not running needs no kill.
  if (pid <= 0 || !ProcessAlive(pid)) return;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  // The kernel keeps the first 15 bytes of a program's name.
  if (name.empty() || program.compare(0, name.size(), name) != 0) return;
  ::kill(pid, SIGKILL);
  WaitForExit(pid, 5000);
}

}  // namespace machine
