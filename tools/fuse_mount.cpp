/*
 * Starts and stops a FUSE file system program running in the background. StartFuseMount spawns the
 * program with its output going to a log file, then polls every 20 ms until one of three things
 * happens: the mount point sits on a different device from its parent, the process dies, or the
 * time runs out. If the process dies, the tail of the log goes into the error message.
 * StopFuseMount unmounts with fusermount3, or with fusermount when fusermount3 is not found, and
 * only does so while the mount is still there. It then waits for the program to exit.
 */
#include "tools/fuse_mount.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/subprocess.h"

namespace korvane {

// A directory is taken as a mount point when its device differs from its parent's. The parent
// comes from the lexically normalized path, and an empty parent is checked as "/". If either stat
// fails, the result is false.
bool IsMountPoint(const std::string& path) {
  struct stat self{}, parent{};
  const std::string up = std::filesystem::path(path).lexically_normal().parent_path().string();
  if (::stat(path.c_str(), &self) != 0 || ::stat(up.empty() ? "/" : up.c_str(), &parent) != 0) {
    return false;
  }
  return self.st_dev != parent.st_dev;
}

// Keeps the last `bytes` bytes, with "..." in front when the text was cut, then strips trailing
// newlines and spaces. A file that cannot be opened gives "".
std::string LogTail(const std::string& log_file, size_t bytes) {
  std::ifstream in(log_file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

pid_t StartFuseMount(const std::vector<std::string>& argv, const std::string& mount_point,
                     const std::string& log_file, int timeout_ms, std::string* error) {
  pid_t pid = SpawnDaemon(argv, log_file, error);
  if (pid < 0) return -1;
  // The loop polls every 20 ms and checks once more at the limit, so timeout_ms 5000 allows up to
  // 251 checks.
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
  // Waits after SIGTERM so the program that never mounted has exited, within 5 s, before the error
  // is returned.
  WaitForExit(pid, 5000);
  *error = argv[0] + " did not mount " + mount_point + " within " +
           std::to_string(timeout_ms / 1000) + " seconds";
  return -1;
}

bool StopFuseMount(const std::string& mount_point, pid_t pid, int timeout_ms, std::string* error) {
  if (IsMountPoint(mount_point)) {
    const std::string tool = FindProgram("fusermount3").empty() ? "fusermount" : "fusermount3";
    ProgramRun run;
    if (!RunProgram({tool, "-u", mount_point}, "", 60, &run, error)) {
      // Only a busy unmount gets its own message. Any other failure keeps the error that
      // RunProgram set.
      if (run.output.find("busy") != std::string::npos) {
        *error = mount_point + " is busy: a program still uses files in it";
      }
      return false;
    }
  }
  // A pid of 0 or less skips the wait and only the unmount is done.
  if (pid > 0 && !WaitForExit(pid, timeout_ms)) {
    *error = "the file system program (process " + std::to_string(pid) + ") of " + mount_point +
             " did not end within " + std::to_string(timeout_ms / 1000) + " seconds";
    return false;
  }
  return true;
}

}  // namespace korvane
