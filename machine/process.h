// Starting other processes: the one way every program of a machine does it (the boot, the
// supervisor and its services and programs, the command line's tools and mounts).
//
// Every child starts with the same rules, whatever its caller has set up for itself:
//   - descriptors beyond the standard three are not inherited (only what the caller names as
//     standard input, output and error reaches it; /dev/null for those it leaves out);
//   - the signal mask is empty and every signal has its default disposition (a caller that
//     blocks or ignores signals, as the supervisor does, does not pass that on);
//   - a program that cannot be found or executed is reported to the caller with the reason
//     (errno), never as a child that seems to start and ends at once.
// The work between fork and exec is async-signal-safe, so threaded callers may use it.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace machine {

struct ChildLaunch {
  // argv[0]: a path (holds '/'), or a name found through $PATH.
  std::vector<std::string> argv;
  // The child's environment ("NAME=value" each); nullptr: this process's.
  const std::vector<std::string>* environment = nullptr;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: the same as standard output
  std::string working_directory;  // "": this process's
  // A session (and process group) of its own: no controlling terminal, and the caller can signal
  // the child and all its descendants at once with kill(-pid, ...).
  bool new_session = false;
  // Not our child: a middle process starts it and ends at once, so it outlives the caller and
  // nobody here has to reap it. Implies a new session.
  bool detached = false;
};

// Starts a child by `launch`. Returns its process id, or -1 with `error` naming the program and the
// reason; `exec_errno` (may be null) gets that reason's errno (ENOENT for a program not found).
pid_t StartChild(const ChildLaunch& launch, std::string* error, int* exec_errno = nullptr);

// Replaces this process by `argv` (argv[0] a path) under the same rules (descriptors beyond the
// standard three closed, signal mask and dispositions reset). Returns only when that failed, with
// the reason.
std::string ReplaceProcess(const std::vector<std::string>& argv);

// This process's environment with NAME set to `value` (added or replaced).
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value);

// The full path of `name` found through $PATH (or `name` itself when it holds '/' and can be
// executed), or "" when there is none.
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

// Starts argv[0] detached (see ChildLaunch::detached), with standard output and error appended to
// `log_file`. Returns its process id, or -1 with a message.
pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::string& log_file,
                  std::string* error);

// Whether process `pid` still exists (an ended child not yet reaped does not).
bool ProcessAlive(pid_t pid);

// Waits up to `timeout_ms` for process `pid` (not necessarily our child) to end.
bool WaitForExit(pid_t pid, int timeout_ms);

// "a b 'c d'": argv quoted for a shell (anything beyond letters, digits and _./:=,+-@% is
// quoted), for messages.
std::string CommandText(const std::vector<std::string>& argv);

}  // namespace machine
