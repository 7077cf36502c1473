/*
 * Works out the installation status number from two inputs: the first driver file found under the
 * Windows directory, and the driver's answer to the status command sent through a link for drive
 * C:. The file that is found fixes the edition. The driver's answer decides between protected,
 * unprotected and an unrecognised answer.
 */
#include "setup/install_status.h"

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/driver_link.h"

namespace setup {
namespace {

constexpr int16_t kProtected = 0x1F;
constexpr int16_t kNotProtected = 0x23;

}  // namespace

InstalledEdition FindInstalledDriverFile(const SetupMachine& machine, std::string* file) {
  struct Candidate {
    const char* path;
    InstalledEdition edition;
  };
  // When files of both editions exist, the order of this list decides the edition, because the
  // first one found wins.
  static const Candidate kNt[] = {{"\\system32\\drivers\\RvNtDrv.sys", InstalledEdition::kFirst},
                                  {"\\system32\\drivers\\Kor2kDrv.sys", InstalledEdition::kSecond},
                                  {"\\system32\\drivers\\Rv2kDrv.sys", InstalledEdition::kFirst},
                                  {"\\system32\\drivers\\KorNtDrv.sys", InstalledEdition::kSecond}};
  static const Candidate k9x[] = {{"\\system\\iosubsys\\Rodedu.vxd", InstalledEdition::kFirst},
                                  {"\\system\\iosubsys\\kordrvr.vxd", InstalledEdition::kSecond}};
  const bool nine_x = machine.IsWindows9x();
  const Candidate* begin = nine_x ? k9x : kNt;
  // end points one past the last entry of the chosen array, so the loop covers 2 candidates on the
  // 95 family and 4 otherwise.
  const Candidate* end = nine_x ? k9x + 2 : kNt + 4;
  for (const Candidate* c = begin; c != end; ++c) {
    const std::string path = machine.WindowsDirectory() + c->path;
    if (machine.FileExists(path)) {
      if (file != nullptr) *file = path;
      return c->edition;
    }
  }
  return InstalledEdition::kNone;
}

int InstallAndProtectStatus(const SetupMachine& machine) {
  const InstalledEdition edition = FindInstalledDriverFile(machine);
  // The 95 family's driver is a device of its own, which this platform does not have: it never
  // opens.
  int16_t answer = kor::KOR_DEVICE_NOT_OPEN;
  if (!machine.IsWindows9x()) {
    win32::DriverLink link(machine.machine.directory, 'C');
    answer = link.Request(kor::KOR_CMD_GET_STATUS, 0);
  }
  // 0x1F means protected whatever files exist. 0x23, no device or a failed call fall through to
  // the file-based answer; on the 95 family with only kordrvr.vxd present the result is 5.
  if (answer == kProtected) return 0;
  if (answer == kNotProtected || answer == kor::KOR_DEVICE_NOT_OPEN ||
      answer == kor::KOR_DEVICE_CALL_FAILED) {
    switch (edition) {
      case InstalledEdition::kNone: return 3;
      case InstalledEdition::kFirst: return 4;
      case InstalledEdition::kSecond: return 5;
    }
  }
  // Any other driver answer gives 2.
  return 2;
}

}  // namespace setup
