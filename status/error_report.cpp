/*
 * Builds one error line, shows it in a warning box for levels 2 and 3 and appends it to the
 * product folder's log, located through the machine's Windows path mapping.
 */
#include "status/error_report.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/win32/text_table_file.h"
#include "platform/win32/windows_paths.h"

namespace korstat {

std::string ErrorLogPath(const machine::Machine& machine) {
  return win32::ProductFolder(machine.windows_directory) + "korvane.log";
}

void ReportError(StatusProgram& program, const std::string& title, int code,
                 const std::string& message, int level) {
  const std::string line = title + " (" + std::to_string(code) + "):  " + message;
  if (level > 1 && level <= 3) {
    program.boxes->Ask({kErrorReportCaption, line, BoxKind::kWarning});
  }
  win32::WindowsPaths paths(program.machine);
  win32::ResolvedPath log;
  // Nothing is written when the path cannot be resolved, its folder is missing or it names a
  // directory; any box has already been shown by then.
  if (paths.Resolve(ErrorLogPath(program.machine), &log) != win32::kOk || !log.parent_exists ||
      log.is_directory) {
    return;
  }
  const int fd = ::open(log.host_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  // Partial writes are resumed; a failed or zero-length write ends the attempt without a report.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace korstat
