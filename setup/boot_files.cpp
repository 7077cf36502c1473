/*
 * Edits the boot and configuration text files of an older Windows system on the machine when the
 * program is installed or removed. Every edit goes through BootFiles::EditFile, which reads a
 * file's lines, moves the original aside as a working copy, writes what an Edit function returns
 * and then deletes the copy, putting the original back if the write fails. The Edit functions
 * transform lines, matching them without regard to case. Installation stops at the first failing
 * file among the first four; removal tries every file, then deletes installed files and a registry
 * value.
 */
#include "setup/boot_files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "setup/message_box.h"
#include "setup/registry_values.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

// Files over 1 MiB (1 << 20 bytes) are refused as input.
constexpr uintmax_t kMaxBootFileBytes = 1 << 20;
// Numbered copies run from .000 to .199.
constexpr int kMaxWorkingCopies = 200;

using Lines = std::vector<std::string>;
// Turns the file's lines into the lines to write.
using Edit = std::function<Lines(const Lines&)>;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Only the line is upper-cased, so `what` must already be upper case: "install=c:\kor\kor.exe"
// contains "KOR.EXE".
bool Contains(const std::string& line, const char* what) { return Upper(line).find(what) != std::string::npos; }

std::string ProgramName(bool first_edition) { return first_edition ? "RAVLSHD.EXE" : "KOR.EXE"; }

bool ReadLines(const std::string& path, Lines* lines) {
  std::error_code ec;
  // ec is tested too, so a failed size query counts as a refusal.
  if (fs::file_size(path, ec) > kMaxBootFileBytes || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // CR is dropped, so CRLF and LF files read alike; WriteLines always writes CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return true;
}

bool WriteLines(const std::string& path, const Lines& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& l : lines) out << l << "\r\n";
  // The stream state after the flush reports a failed open as well as a failed write.
  out.flush();
  return static_cast<bool>(out);
}

void Report(const std::string& file, const char* direction) {
  ShowMessageBox("Error editing " + file + " (" + direction + ")", "Setup Error");
}

class BootFiles {
 public:
  explicit BootFiles(const SetupMachine& m) : m_(m) {}

  std::string Host(const std::string& windows_path) const { return m_.HostPath(windows_path); }
  std::string Windows() const { return m_.WindowsDirectory(); }

  // Moves `file` aside to `folder` + base + ".000".. (or `fixed_extension`), rewrites it through
  // `edit` and deletes the copy. A missing file is read as empty when `create`, else skipped.
  bool EditFile(const std::string& file, const std::string& folder, const char* fixed_extension,
                bool create, const Edit& edit) {
    const std::string path = Host(file);
    // An empty host path is treated as a failure to read.
    if (path.empty()) {
      Report(file, "in");
      return false;
    }
    std::error_code ec;
    Lines lines;
    if (!fs::exists(path, ec)) {
      // A missing file without `create` counts as success, and nothing is written.
      if (!create) return true;
    } else if (!ReadLines(path, &lines)) {
      Report(file, "in");
      return false;
    }
    std::string aside;
    // Checked again: a missing file being created gets no copy, so a failed write has nothing to
    // restore.
    if (fs::exists(path, ec)) {
      // stem drops the extension, so CONFIG.SYS gets copies named CONFIG.000 and so on.
      const std::string base = fs::path(path).stem().string();
      const std::string host_folder = Host(folder);
      fs::create_directories(host_folder, ec);
      if (fixed_extension != nullptr) {
        aside = host_folder + "/" + base + "." + fixed_extension;
      } else {
        for (int n = 0; n < kMaxWorkingCopies && aside.empty(); ++n) {
          char extension[8];
          // "%.3u" pads to three digits: 7 becomes "007".
          std::snprintf(extension, sizeof extension, "%.3u", static_cast<unsigned>(n));
          const std::string candidate = host_folder + "/" + base + "." + extension;
          // The first unused number is taken, so earlier copies are never overwritten; a fixed
          // extension is used whether or not that name exists.
          if (!fs::exists(candidate, ec)) aside = candidate;
        }
      }
      // The comma runs the rename and then tests its error; on failure the original stays in
      // place.
      if (aside.empty() || (fs::rename(path, aside, ec), ec)) {
        Report(file, "in");
        return false;
      }
    }
    if (!WriteLines(path, edit(lines))) {
      if (!aside.empty()) fs::rename(aside, path, ec);  // the original back
      Report(file, "out");
      return false;
    }
    // The copy goes only on success, so a copy left behind marks a run that stopped between the
    // move and the write.
    if (!aside.empty()) fs::remove(aside, ec);
    return true;
  }

 private:
  const SetupMachine& m_;
};

Lines DropNaming(const Lines& lines, const std::string& what) {
  Lines out;
  for (const std::string& l : lines) {
    if (!Contains(l, what.c_str())) out.push_back(l);
  }
  return out;
}

// Every line containing any of these keys is dropped, a line with "LOGO" anywhere among them. The
// new block goes right after the first [Options] header, or into a new section at the end.
// Installing turns the boot keys off, while removing turns them on with LOGO=1.
Lines EditMsdosSys(const Lines& lines, bool install, bool millennium) {
  Lines settings = install ? Lines{"BootKeys=0", "BootMulti=0", "BootWarn=0", "BootSafe=0"}
                           : Lines{"BootKeys=1", "BootMulti=1", "BootWarn=0", "BootSafe=0", "LOGO=1"};
  if (install && millennium) settings.push_back("LOGO=0");
  Lines out;
  bool placed = false;
  for (const std::string& l : lines) {
    if (Contains(l, "BOOTKEYS") || Contains(l, "BOOTMULTI") || Contains(l, "BOOTSAFE") ||
        Contains(l, "BOOTWARN") || Contains(l, "LOGO")) {
      continue;
    }
    out.push_back(l);
    if (!placed && Contains(l, "[OPTIONS]")) {
      out.insert(out.end(), settings.begin(), settings.end());
      placed = true;
    }
  }
  if (!placed) {
    out.push_back("[Options]");
    out.insert(out.end(), settings.begin(), settings.end());
  }
  return out;
}

Lines EditIosIni(const Lines& lines, bool install, bool first_edition) {
  // Existing lines naming the program are dropped first, so installing twice leaves one entry.
  Lines out = DropNaming(lines, ProgramName(first_edition));
  if (!install) return out;
  const std::string entry = first_edition ? "RAVLSHD.EXE\t\t;Ravelin(R) driver" : "KOR.EXE\t\t;Korvane Guard(R) driver";
  for (size_t i = 0; i < out.size(); ++i) {
    if (Contains(out[i], "[SAFELIST]")) {
      // The entry goes right after the first [SafeList] header.
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, entry);
      return out;
    }
  }
  out.push_back("[SafeList]");
  out.push_back(entry);
  return out;
}

// Drops every PagingDrive line and writes PagingDrive=C: just before the first line after [386Enh]
// that contains '['; when [386Enh] is the last section, nothing is added.
Lines EditSystemIni(const Lines& lines) {
  Lines out;
  bool in_386 = false;
  for (const std::string& l : lines) {
    if (Contains(l, "PAGINGDRIVE")) continue;
    // Tested before the current line can set in_386, so the [386Enh] header does not close its own
    // section.
    if (in_386 && l.find('[') != std::string::npos) {
      out.push_back("PagingDrive=C:");
      in_386 = false;
    }
    if (Contains(l, "[386ENH]")) in_386 = true;
    out.push_back(l);
  }
  return out;
}

void RemoveFile(const SetupMachine& m, const std::string& windows_path) {
  const std::string p = m.HostPath(windows_path);
  std::error_code ec;
  if (!p.empty()) fs::remove(p, ec);
}

}  // namespace

bool EditBootFilesForInstall(const SetupMachine& m, bool first_edition) {
  BootFiles f(m);
  const std::string program = ProgramName(first_edition);
  const win32::VersionReport v = m.facts.Version();
  // The SMART driver of Windows Me is copied where the system loads it from; the update programs
  // of 98 and 95 are programs of that system, which this machine cannot run.
  if (v.major == 4 && v.minor > 89) {
    const std::string system = m.facts.SystemDirectory();
    const std::string from = m.HostPath(system + "\\smartvsd.vxd");
    const std::string to = m.HostPath(system + "\\iosubsys\\smartvsd.vxd");
    std::error_code ec;
    if (!from.empty() && !to.empty() && fs::exists(from, ec)) {
      fs::create_directories(fs::path(to).parent_path(), ec);
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    }
  }
  bool ok = f.EditFile("C:\\CONFIG.SYS", "C:\\KOR", nullptr, false, [&](const Lines& l) {
    // Old lines are dropped before the new INSTALL line is added, so repeated installs leave one.
    Lines out = DropNaming(l, program);
    out.push_back(first_edition ? "INSTALL=C:\\KOR\\RavLSHD.EXE" : "INSTALL=C:\\KOR\\Kor.EXE");
    return out;
  });
  if (ok) {
    // A copy of IOS.INI as it was, for the removal.
    const std::string ios = m.HostPath(f.Windows() + "\\IOS.INI");
    const std::string saved = m.HostPath("C:\\KOR\\IOS.INI");
    std::error_code ec;
    // The copy is made before IOS.INI is edited; its errors are ignored.
    if (!ios.empty() && !saved.empty() && fs::exists(ios, ec)) {
      fs::create_directories(fs::path(saved).parent_path(), ec);
      fs::copy_file(ios, saved, fs::copy_options::overwrite_existing, ec);
    }
    // Runs only when CONFIG.SYS succeeded; the && chain below stops at the first failure.
    ok = f.EditFile(f.Windows() + "\\IOS.INI", f.Windows(), nullptr, false,
                    [&](const Lines& l) { return EditIosIni(l, true, first_edition); });
  }
  ok = ok && f.EditFile("C:\\MSDOS.SYS", "C:\\KOR", nullptr, false, [&](const Lines& l) {
    return EditMsdosSys(l, true, v.major == 4 && v.minor > 89);
  });
  // Only AUTOEXEC.BAT is created when missing, and its edit only drops lines.
  ok = ok && f.EditFile("C:\\AUTOEXEC.BAT", "C:\\KOR", nullptr, true,
                        [](const Lines& l) { return DropNaming(l, "KOR.EXE"); });
  // A failure among the first four files removes one installed file and returns false.
  if (!ok) {
    RemoveFile(m, "C:\\KOR\\RavLSHD.EXE");
    return false;
  }
  // These two use the fixed working-copy extension KOR, and a failure here returns false without
  // that cleanup.
  ok = f.EditFile(f.Windows() + "\\DOSSTART.BAT", f.Windows(), "KOR", false,
                  [&](const Lines& l) { return DropNaming(l, program); });
  ok = ok && f.EditFile(f.Windows() + "\\SYSTEM.INI", f.Windows(), "KOR", false, EditSystemIni);
  return ok;
}

bool EditBootFilesForRemoval(const SetupMachine& m, bool first_edition) {
  BootFiles f(m);
  const std::string program = ProgramName(first_edition);
  bool ok = f.EditFile("C:\\CONFIG.SYS", "C:\\KOR", nullptr, false,
                       [&](const Lines& l) { return DropNaming(l, program); });
  // &= runs every edit, even after a failure, and reports false if any one failed.
  ok &= f.EditFile(f.Windows() + "\\IOS.INI", f.Windows(), nullptr, false,
                   [&](const Lines& l) { return EditIosIni(l, false, first_edition); });
  ok &= f.EditFile("C:\\MSDOS.SYS", "C:\\KOR", nullptr, false,
                   [](const Lines& l) { return EditMsdosSys(l, false, false); });
  ok &= f.EditFile("C:\\AUTOEXEC.BAT", "C:\\KOR", nullptr, false,
                   [](const Lines& l) { return DropNaming(l, "KOR.EXE"); });
  // Errors while removing are ignored, as they are for every RemoveFile.
  for (const char* saved : {"C:\\kor\\config.sys", "C:\\kor\\msdos.sys", "C:\\kor\\ios.ini"}) RemoveFile(m, saved);
  ok &= f.EditFile(f.Windows() + "\\DOSSTART.BAT", f.Windows(), "KOR", false,
                   [&](const Lines& l) { return DropNaming(l, program); });
  ok &= f.EditFile(f.Windows() + "\\SYSTEM.INI", f.Windows(), "KOR", false, EditSystemIni);
  // The program files of the installation.
  RemoveFile(m, m.facts.SystemDirectory() + "\\iosubsys\\kordrvr.vxd");
  RemoveFile(m, f.Windows() + "\\KVTServ.exe");
  RemoveFile(m, "C:\\kor\\kor.exe");
  RemoveFile(m, "C:\\kor\\KorStat.exe");
  RemoveFile(m, f.Windows() + "\\rerezu.exe");
  RemoveFile(m, f.Windows() + "\\VEDivura.ini");
  {
    win32::Registry r = m.registry;
    win32::RegistryKey key;
    // The Run value is deleted only when the key opens; a failure leaves ok unchanged.
    if (r.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine), "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                  win32::kKeyAllAccess, &key) == win32::kOk) {
      r.DeleteValue(key, "Korstat");
    }
  }
  const std::string kor = m.HostPath("C:\\kor");
  std::error_code ec;
  // The folder is removed only when empty, so any file not deleted above keeps it.
  if (!kor.empty() && fs::is_directory(kor, ec) && fs::is_empty(kor, ec)) fs::remove(kor, ec);
  return ok;
}

}  // namespace setup
