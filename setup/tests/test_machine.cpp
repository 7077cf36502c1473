/*
 * Builds a throwaway machine folder for the setup tests and removes it again. The constructor
 * writes machine.toml with a single 1 MiB disk image and one partition per drive letter, then
 * creates the Windows system folder on C:. AddFatDrive and AddNtfsDrive make the partition file
 * with mkfs.fat or mkntfs and leave a mount record under run/. NTFS drives are mounted with
 * ntfs-3g and listed in ntfs_mounted_, so UnmountNtfs or the destructor can unmount them before
 * the folder is deleted. Shell runs these external tools and captures their combined output.
 */
#include "setup/tests/test_machine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace setup_test {
namespace fs = std::filesystem;

std::string Shell(const std::string& command, int* status) {
  std::string out;
  // Appending " 2>&1" merges stderr into the pipe, so a tool's error messages appear in the
  // returned text.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int s = ::pclose(p);
  // A command ended by a signal has no exit code, so it reports 128.
  if (status != nullptr) *status = WIFEXITED(s) ? WEXITSTATUS(s) : 128;
  return out;
}

TestMachine::TestMachine(const std::string& version, const std::string& letters) {
  // The process id plus this counter gives each object its own folder, both within one test binary
  // and across parallel test processes. remove_all then clears anything left by an earlier run
  // that used the same name.
  static int serial = 0;
  directory_ = (fs::temp_directory_path() /
                ("wardsetup-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
                   .string();
  fs::remove_all(directory_);
  fs::create_directories(directory_ + "/run");
  { std::ofstream(directory_ + "/disk.img").put('\0'); }
  // One byte is written first so the file exists, then it is extended to 1 MiB.
  fs::resize_file(directory_ + "/disk.img", 1 << 20);
  std::ofstream toml(directory_ + "/machine.toml");
  toml << "windows_version = \"" << version << "\"\n[[disk]]\npath = \"disk.img\"\ndriver = \"none\"\n";
  int partition = 1;
  for (char letter : letters) {
    fs::create_directories(directory_ + "/drives/" + letter);
    // Partitions are numbered from 1 in the order of `letters`: for "CDE", C is 1, D is 2 and E is
    // 3.
    toml << "[drive." << letter << "]\ndisk = 0\npartition = " << partition++ << "\n";
  }
  toml.close();
  const bool nt = version == "xp" || version == "2000" || version == "nt4";
  // "nt4" and "2000" use WINNT and every other version uses WINDOWS. Only xp, 2000 and nt4 get
  // system32/drivers; any other version, such as "98", gets SYSTEM/IOSUBSYS.
  const std::string windows = directory_ + "/drives/C/" + (version == "nt4" || version == "2000" ? "WINNT" : "WINDOWS");
  fs::create_directories(windows + (nt ? "/system32/drivers" : "/SYSTEM/IOSUBSYS"));
}

TestMachine::~TestMachine() {
  // Mounted NTFS folders are unmounted before remove_all, so the removal does not descend into a
  // live volume. If fusermount3 fails, umount is tried.
  for (char letter : ntfs_mounted_) Shell("fusermount3 -u " + Folder(letter) + " || umount " + Folder(letter));
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(directory_, ec);
}

machine::Machine TestMachine::Load() const {
  std::string error;
  auto m = machine::LoadMachine(directory_, &error);
  EXPECT_TRUE(m.has_value()) << error;
  // On failure the test is marked failed and an empty Machine is returned, so the caller can go
  // on.
  return m.value_or(machine::Machine{});
}

void TestMachine::Select() const { ::setenv("KORVANE_MACHINE", directory_.c_str(), 1); }

std::string TestMachine::DeviceFile(char letter) const {
  return directory_ + "/run/drive-" + std::string(1, letter) + ".nbd";
}
std::string TestMachine::Folder(char letter) const { return directory_ + "/drives/" + std::string(1, letter); }

bool TestMachine::AddFatDrive(char letter, int megabytes, const std::string& bits,
                              const std::string& extra_options) {
  int status = 0;
  // -C makes mkfs.fat create the device file itself, and the size argument is in KiB: 32 MB
  // becomes 32768.
  const std::string out = Shell("mkfs.fat -C -F " + bits + " " + extra_options + " -n DATA " +
                                    DeviceFile(letter) + " " + std::to_string(megabytes * 1024),
                                &status);
  EXPECT_EQ(status, 0) << out;
  // Only the record's presence matters; it makes the drive look mounted, as on a running machine.
  std::ofstream(directory_ + "/run/mount-" + std::string(1, letter) + ".json") << "{}";
  return status == 0;
}

bool TestMachine::AddNtfsDrive(char letter, int megabytes) {
  const std::string device = DeviceFile(letter);
  fs::remove_all(device);
  { std::ofstream(device).put('\0'); }
  // Casting to uint64_t before the shift keeps large sizes from overflowing int.
  fs::resize_file(device, uint64_t(megabytes) << 20);
  int status = 0;
  std::string out = Shell("mkntfs -F -Q -q -L SYSTEM " + device, &status);
  EXPECT_EQ(status, 0) << out;
  if (status != 0) return false;
  // Without FUSE (some containers) the caller skips.
  out = Shell("ntfs-3g " + device + " " + Folder(letter), &status);
  // A failed mount returns false without failing the test, unlike the mkntfs step above.
  if (status != 0) return false;
  ntfs_mounted_.push_back(letter);
  std::ofstream(directory_ + "/run/mount-" + std::string(1, letter) + ".json") << "{}";
  // Mounting the volume over C:'s folder hides the WINDOWS tree made by the constructor, so it is
  // made again inside the volume.
  if (letter == 'C') fs::create_directories(Folder('C') + "/WINDOWS/system32/drivers");
  return true;
}

void TestMachine::UnmountNtfs(char letter) {
  for (auto it = ntfs_mounted_.begin(); it != ntfs_mounted_.end(); ++it) {
    if (*it != letter) continue;
    Shell("fusermount3 -u " + Folder(letter) + " || umount " + Folder(letter));
    // Erasing invalidates the iterator, so the loop returns at once. A letter not in the list is
    // ignored.
    ntfs_mounted_.erase(it);
    return;
  }
}

}  // namespace setup_test
