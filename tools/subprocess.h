// Other programs run from the `korvane` commands (sfdisk, mkntfs, ntfs-3g, nbdfuse, ...).
//
// RunProgram runs one to its end and answers what it said; SpawnDaemon starts one that outlives
// the caller (a FUSE file system serving a mount) and answers its process id. Programs are found
// through $PATH, get no terminal input (or the text given), and never inherit our descriptors
// beyond the three standard ones. Every wait is bounded.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvane {

// The full path of `name` found through $PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

struct ProgramRun {
  int exit_code = -1;   // the program's exit status; -1 when it could not start or was killed
  bool timed_out = false;
  std::string output;   // standard output and standard error together (at most 64 KiB kept)
};

// Runs argv[0] with `input` on its standard input and waits at most `timeout_seconds`; a program
// still running then is killed. False (with a message naming the program) when it could not be
// started, timed out or exited non-zero; `run` (may be null) receives the details either way.
bool RunProgram(const std::vector<std::string>& argv, const std::string& input,
                int timeout_seconds, ProgramRun* run, std::string* error);

// Starts argv[0] in a session of its own, not as our child (so it outlives us and nobody has to
// reap it), with standard output and error appended to `log_file`. Returns its process id, or -1
// with a message.
pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::string& log_file,
                  std::string* error);

// Whether process `pid` still exists.
bool ProcessAlive(pid_t pid);

// Waits up to `timeout_ms` for process `pid` (not necessarily our child) to end.
bool WaitForExit(pid_t pid, int timeout_ms);

// "a b 'c d'": argv quoted for a shell (anything beyond letters, digits and _./:=,+-@% is
// quoted), for messages and popen.
std::string CommandText(const std::vector<std::string>& argv);

}  // namespace korvane
