// korvane machine init / mount / unmount: making a sample machine, and showing the volumes of a
// running one as folders.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <string>

#include "machine/machine.h"
#include "cli/command.h"
#include "machine/drive_mount.h"
#include "cli/sample_machine.h"
#include "platform/win32/windows_1252.h"

namespace cli {
namespace {

// Prints one line to stdout and flushes it at once, so each progress line is out before the
// caller's next step. It is the reporter handed to MakeSampleMachine, MountDrive and UnmountDrive.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Writes "korvane machine <command>: <message>" to stderr and returns the given exit code, so a
// caller can end with return Fail(...).
int Fail(const char* command, const std::string& message, int code) {
  std::fprintf(stderr, "korvane machine %s: %s\n", command, message.c_str());
  return code;
}

// "C:", "c" or "C" -> 'C'; 0 when it is not a drive letter.
char DriveLetter(const std::string& text) {
  // Takes one character, or two when the second is a colon. For example, "d:" has size 2 and
  // text[1] == ':', so it gives 'D'. "CD", "C:\" and "" give 0.
  if (text.empty() || text.size() > 2 || (text.size() == 2 && text[1] != ':')) return 0;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127. A letter outside A
  // to Z after upper-casing, such as '1', gives 0.
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return c >= 'A' && c <= 'Z' ? c : 0;
}

// directory (DIR) and machine (--machine) are two ways to name the same folder. RunInit accepts
// both only when they are equal. storage_mb and password start from the sample defaults.
struct InitOptions {
  std::string directory, machine;
  bool sample = false;
  uint32_t storage_mb = kDefaultStorageMb;
  std::string password = kDefaultSamplePassword;
  bool bootable = false;
  std::string guest;
};

int RunInit(const InitOptions& o) {
  if (!o.sample) {
    return Fail("init", "only the sample machine can be made: add --sample", kExitBadInput);
  }
  // When only one of the two is given, the other is empty and the one given is used, through
  // ResolveMachineDirectory.
  if (!o.directory.empty() && !o.machine.empty() && o.directory != o.machine) {
    return Fail("init", "give the folder once, as DIR or as --machine", kExitBadInput);
  }
  SampleRequest request;
  request.directory = machine::ResolveMachineDirectory(o.directory.empty() ? o.machine : o.directory);
  request.storage_mb = o.storage_mb;
  // guest_directory stays empty unless --bootable is set, so --guest alone has no effect here.
  if (o.bootable) request.guest_directory = o.guest.empty() ? DefaultGuestDirectory() : o.guest;
  std::string error;
  // The password is converted before MakeSampleMachine runs. A password that cannot be converted
  // fails with exit 2 before anything is made.
  if (!win32::PasswordFromUtf8(o.password, &request.password, &error)) {
    return Fail("init", error, kExitBadInput);
  }
  const int code = MakeSampleMachine(request, Say, &error);
  if (code != kExitOk) return Fail("init", error, code);
  // The password is not shown: a terminal's scroll-back or a log would keep it.
  Say(std::string("password: ") +
      (o.password == kDefaultSamplePassword ? "the default (korvane machine init --help)"
                                            : "as given") +
      "; next start: protect C: and D: (E: is not protected)");
  // --vm is suggested only for a --bootable machine, the only kind given a guest directory.
  Say("start it with: korvane machine start " + std::string(o.bootable ? "--vm " : "") +
      "--machine " + request.directory);
  return kExitOk;
}

// Serves both mount and unmount. The letter is checked first, so a bad letter gives exit 2 even
// when no machine exists at the folder.
int RunMount(bool mount, const std::string& drive_text, const std::string& machine_option) {
  const char* command = mount ? "mount" : "unmount";
  const char letter = DriveLetter(drive_text);
  if (letter == 0) {
    return Fail(command, "'" + drive_text + "' is not a drive letter (C: or C)", kExitBadInput);
  }
  std::string error;
  const std::string dir = machine::ResolveMachineDirectory(machine_option);
  if (NoMachine(std::string("machine ") + command, dir)) return kExitFailure;
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) return Fail(command, error, kExitBadInput);
  // Both calls report progress through Say. They leave the reason in error for any result other
  // than kDone.
  const machine::MountResult r = mount ? machine::MountDrive(*machine, letter, Say, &error)
                                          : machine::UnmountDrive(*machine, letter, Say, &error);
  if (r == machine::MountResult::kDone) return kExitOk;
  // kAlready is a success. Its message in error goes to stdout through Say, not to stderr.
  if (r == machine::MountResult::kAlready) {
    Say(error);  // mounted already, most often by the machine's start: nothing to do
    return kExitOk;
  }
  // kBadInput becomes exit 2. Every other result that is not kDone or kAlready becomes exit 1.
  return Fail(command, error,
              r == machine::MountResult::kBadInput ? kExitBadInput : kExitFailure);
}

}  // namespace

void AddMachineImageCommands(CLI::App& machine) {
  // The options are held by shared_ptr because CLI11 binds to them by reference. The callbacks
  // read them after AddMachineImageCommands has returned, so they must outlive this function.
  auto init_options = std::make_shared<InitOptions>();
  CLI::App* init = machine.add_subcommand(
      "init",
      "make a machine (--sample: one disk, NTFS C: and FAT32 D: protected, FAT32 E: not)");
  init->add_option("DIR", init_options->directory,
                   "the new machine's folder (default: --machine, $KORVANE_MACHINE, or\n"
                   "~/.local/share/korvane/machine); it must not exist yet or be empty");
  init->add_option("--machine", init_options->machine, "the new machine's folder, as DIR")
      ->type_name("DIR");
  init->add_flag("--sample", init_options->sample, "make the sample machine (required)");
  init->add_option("--storage-mb", init_options->storage_mb,
                   "size of each storage file in MiB (" + std::to_string(kMinStorageMb) + " to " +
                       std::to_string(kMaxStorageMb) + ")")
      ->capture_default_str();
  init->add_option("--password", init_options->password,
                   "the protection password written into the storage files: 6 to 256 characters of code page "
                   "1252, as every program sends it (default korvane)")
      ->capture_default_str();
  init->add_flag("--bootable", init_options->bootable,
                 "with --sample: a small Linux guest on D: that boots from the disk\n"
                 "(korvane machine start --vm); it runs E:\\GUEST.SH when there is one");
  init->add_option("--guest", init_options->guest,
                   "with --bootable: the folder of the guest's vmlinuz and initrd.img\n"
                   "(default $KORVANE_GUEST, else build/guest; scripts/build-guest.sh makes it)")
      ->type_name("DIR");
  init->footer(
      "Made with sfdisk, mkntfs, ntfs-3g, mkfs.fat and mtools in a temporary folder beside DIR,\n"
      "then renamed into place: a failure leaves nothing behind.\n"
      "exit status: 0 made; 1 a tool is missing or failed, or too little free space; 2 bad input\n"
      "(DIR already holds a machine or is not empty, a size or password out of range).");
  init->callback([init_options] { SetExitCode(RunInit(*init_options)); });

  // One loop defines both mount and unmount. Each pass makes its own drive and dir, so the two
  // subcommands keep separate values. Each callback captures mount by value to tell them apart.
  for (const bool mount : {true, false}) {
    auto drive = std::make_shared<std::string>();
    auto dir = std::make_shared<std::string>();
    CLI::App* sub = machine.add_subcommand(
        mount ? "mount" : "unmount",
        mount ? "show a drive of the running machine as a folder (NTFS) or a file (FAT)"
              : "take a drive's mount down; everything is written back first");
    // required() makes CLI11 reject a missing DRIVE before RunMount is called.
    sub->add_option("DRIVE", *drive, "the drive letter, as C: or C")->required();
    AddMachineOption(sub, dir.get());
    sub->footer(mount ? "The drive's partition export becomes a file through nbdfuse (run/drive-C.nbd);\n"
                        "an NTFS volume in it is mounted on the drive's folder (drives/C) with\n"
                        "ntfs-3g. A FAT volume stays that file, to be used with mtools\n"
                        "(mdir -i FILE ::): fusefat, the one FUSE driver for FAT, mishandles names.\n"
                        "exit status: 0 mounted; 1 the machine is not running or a mount failed;\n"
                        "2 bad input (no such drive, already mounted, folder not empty)."
                      : "exit status: 0 unmounted; 1 the folder is busy or a program did not end;\n"
                        "2 bad input (no such drive, not mounted).");
    // The callback copies the shared_ptrs, which keeps drive and dir alive after the loop ends.
    sub->callback([mount, drive, dir] { SetExitCode(RunMount(mount, *drive, *dir)); });
  }
}

}  // namespace cli
