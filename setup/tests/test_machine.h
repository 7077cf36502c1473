// A machine folder for the setup library's tests: machine.toml with drive letters, and drives
// that look mounted as a running machine's are (a mount record and the partition as a file): FAT
// volumes made by mkfs.fat, NTFS volumes made by mkntfs and mounted on the drive's folder with
// ntfs-3g. Everything goes when the object does (the NTFS folders are unmounted first).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "setup/message_box.h"

namespace setup_test {

// A test whose message boxes are answered OK and kept as "CAPTION: TEXT" in boxes_.
class BoxRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& caption, setup::BoxButtons) {
          boxes_.push_back(caption + ": " + text);
          return setup::BoxAnswer::kOk;
        });
  }
  void TearDown() override { setup::SetMessageBoxHandler(nullptr); }
  std::vector<std::string> boxes_;
};

class TestMachine {
 public:
  // `version` as machine.toml has it ("xp", "nt4", "98" ...); drives C: and D: exist as folders.
  explicit TestMachine(const std::string& version = "xp", const std::string& letters = "CDE");
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& directory() const { return directory_; }
  machine::Machine Load() const;
  // Points $KORVANE_MACHINE here (for the exports).
  void Select() const;

  // Drive `letter` as a mounted FAT volume of `megabytes` ("16" or "32" bits). False (with a
  // test failure) when a tool fails.
  bool AddFatDrive(char letter, int megabytes, const std::string& bits = "32",
                   const std::string& extra_options = "");
  // Drive `letter` as an NTFS volume mounted on its folder; false when ntfs-3g cannot mount here.
  bool AddNtfsDrive(char letter, int megabytes);
  std::string DeviceFile(char letter) const;
  std::string Folder(char letter) const;
  // Unmounts an NTFS drive's folder (ntfs-3g writes everything back).
  void UnmountNtfs(char letter);

 private:
  std::string directory_;
  std::vector<char> ntfs_mounted_;
};

// Runs a shell command; its output (stdout and stderr), *status its exit status.
std::string Shell(const std::string& command, int* status = nullptr);

}  // namespace setup_test
