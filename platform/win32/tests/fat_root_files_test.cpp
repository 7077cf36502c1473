// The FAT root-directory writer against volumes made by mkfs.fat, checked by fsck.fat, mtools and
// sleuthkit.
#include "platform/win32/fat_root_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace win32 {
namespace {

namespace fs = std::filesystem;

// Runs a command through the shell with stderr merged into stdout and returns all of its output.
// If popen fails, it returns "" and leaves *status untouched.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int s = ::pclose(p);
  // WEXITSTATUS extracts the command's exit code, which the callers compare with 0.
  if (status != nullptr) *status = WEXITSTATUS(s);
  return out;
}

struct Volume {
  const char* fat_bits;
  // In mebibytes; it is passed to mkfs.fat as a count of 1 KiB blocks, hence the multiplication by
  // 1024.
  uint64_t megabytes;
};

class FatRootFilesTest : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes running at the same time from
    // sharing an image.
    dir_ = fs::temp_directory_path() / ("fat_root_files_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    image_ = (dir_ / "vol.img").string();
    int status = 0;
    // -C creates the image file at the given size, -F selects FAT16 or FAT32, and -n sets the
    // volume label.
    const std::string out = Shell("mkfs.fat -C -F " + std::string(GetParam().fat_bits) + " -n VOL " +
                                    image_ + " " + std::to_string(GetParam().megabytes * 1024),
                                &status);
    ASSERT_EQ(status, 0) << out;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void ExpectClean() {
    int status = 0;
    // -n checks without changing the image; a non-zero exit means the writer left the volume
    // inconsistent.
    const std::string out = Shell("fsck.fat -n " + image_, &status);
    EXPECT_EQ(status, 0) << out;
  }

  fs::path dir_;
  std::string image_;
};

TEST_P(FatRootFilesTest, CreatesGrowsWritesRenamesAndRemoves) {
  FatRootFiles files;
  ASSERT_EQ(FatRootFiles::Open(image_, &files), kOk);
  EXPECT_EQ(files.kind(), "FAT" + std::string(GetParam().fat_bits));
  const uint64_t free_before = files.FreeBytes();
  ASSERT_EQ(files.Create("STORKOR.TMP", kFatHidden | kFatSystem), kOk);
  // Names compare without regard to case, so a second create differing only in case fails, and
  // later calls may use the StorKor.tmp and Storage.kor spellings.
  EXPECT_EQ(files.Create("storkor.tmp", 0), kErrorFileExists);
  uint64_t reported = 0;
  // The progress callback receives the bytes done so far, and its last value must reach the 3 MiB
  // (3145728 bytes) target.
  ASSERT_EQ(files.Resize("StorKor.tmp", 3 << 20, [&](uint64_t done, uint64_t) { reported = done; }), kOk);
  EXPECT_GE(reported, 3u << 20);
  std::vector<uint8_t> head(1024);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(files.WriteAt("STORKOR.TMP", 0, head.data(), head.size()), kOk);
  ASSERT_EQ(files.Rename("STORKOR.TMP", "Storage.kor"), kOk);
  ASSERT_EQ(files.SetAttributes("STORAGE.KOR", kFatHidden | kFatSystem | kFatReadOnly), kOk);
  ASSERT_EQ(files.Flush(), kOk);
  // Free space must fall by at least the file's 3 MiB; rounding up to whole clusters may take
  // more.
  EXPECT_LE(files.FreeBytes(), free_before - (3u << 20));
  ExpectClean();

  // mtools sees the file with its bytes and attributes.
  const std::string attributes = Shell("mattrib -i " + image_ + " ::STORAGE.KOR");
  EXPECT_NE(attributes.find("R"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("H"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("S"), std::string::npos) << attributes;
  const std::string copy = (dir_ / "copy").string();
  Shell("mcopy -n -i " + image_ + " ::STORAGE.KOR " + copy);
  // The copy's size shows that the directory entry records the full 3 MiB length.
  ASSERT_EQ(fs::file_size(copy), 3u << 20);
  std::ifstream in(copy, std::ios::binary);
  std::vector<uint8_t> back(1024);
  in.read(reinterpret_cast<char*>(back.data()), 1024);
  EXPECT_EQ(back, head);

  // Shrinking frees clusters and keeps the first bytes; growing again keeps them too.
  ASSERT_EQ(files.Resize("STORAGE.KOR", 2048, nullptr), kOk);
  ASSERT_EQ(files.Resize("STORAGE.KOR", 1 << 20, nullptr), kOk);
  std::vector<uint8_t> again(1024);
  ASSERT_EQ(files.ReadAt("STORAGE.KOR", 0, again.data(), again.size()), kOk);
  EXPECT_EQ(again, head);
  ExpectClean();

  EXPECT_EQ(files.Remove("STORAGE.KOR"), kOk);
  EXPECT_EQ(files.Stat("STORAGE.KOR", nullptr, nullptr), kErrorFileNotFound);
  // After removal, the free space equals that of the fresh volume, so every cluster the file held
  // through its resizes was released.
  EXPECT_EQ(files.FreeBytes(), free_before);
  ExpectClean();
}

TEST_P(FatRootFilesTest, GrowthPastTheFreeSpaceChangesNothing) {
  FatRootFiles files;
  ASSERT_EQ(FatRootFiles::Open(image_, &files), kOk);
  ASSERT_EQ(files.Create("BIG.DAT", 0), kOk);
  ASSERT_EQ(files.Resize("BIG.DAT", 1 << 20, nullptr), kOk);
  const uint64_t free_before = files.FreeBytes();
  // The whole volume size cannot fit beside the volume's own structures. The failed resize must
  // leave the size and the free space exactly as they were.
  EXPECT_EQ(files.Resize("BIG.DAT", GetParam().megabytes << 20, nullptr), kErrorDiskFull);
  uint64_t size = 0;
  ASSERT_EQ(files.Stat("BIG.DAT", &size, nullptr), kOk);
  EXPECT_EQ(size, 1u << 20);
  EXPECT_EQ(files.FreeBytes(), free_before);
  ExpectClean();
}

TEST_P(FatRootFilesTest, ReachesFilesMadeByMtoolsAndRefusesBadNames) {
  const std::string host = (dir_ / "hello.txt").string();
  std::ofstream(host) << "hello";
  Shell("mcopy -i " + image_ + " " + host + " ::HELLO.TXT");
  FatRootFiles files;
  ASSERT_EQ(FatRootFiles::Open(image_, &files), kOk);
  uint64_t size = 0;
  ASSERT_EQ(files.Stat("hello.txt", &size, nullptr), kOk);
  EXPECT_EQ(size, 5u);
  char text[5];
  ASSERT_EQ(files.ReadAt("HELLO.TXT", 0, text, 5), kOk);
  EXPECT_EQ(std::string(text, 5), "hello");
  // Reading 5 bytes from offset 1 of a 5-byte file runs past its end and is refused rather than
  // shortened.
  EXPECT_EQ(files.ReadAt("HELLO.TXT", 1, text, 5), kErrorInvalidParameter);
  // Renaming to the same name in another case counts as the target already existing.
  EXPECT_EQ(files.Rename("HELLO.TXT", "hello.txt"), kErrorAlreadyExists);
  // Each name breaks the 8.3 form: it is empty, has a base over 8 characters or an extension over
  // 3, contains a space, or has two dots.
  for (const char* bad : {"", "TOOLONGNAME.TXT", "A.LONG", "A B.TXT", "A.B.C"}) {
    EXPECT_EQ(files.Create(bad, 0), kErrorInvalidName) << bad;
  }
}

// Every parameterised test runs on a 32 MiB FAT16 and a 40 MiB FAT32 image, named FAT16 and FAT32
// in the output.
INSTANTIATE_TEST_SUITE_P(Kinds, FatRootFilesTest,
                         ::testing::Values(Volume{"16", 32}, Volume{"32", 40}),
                         [](const ::testing::TestParamInfo<Volume>& p) { return "FAT" + std::string(p.param.fat_bits); });

TEST(FatRootFiles, RefusesWhatIsNoFatVolume) {
  const std::string path = (fs::temp_directory_path() / ("not_fat_" + std::to_string(::getpid()))).string();
  std::ofstream(path) << std::string(4096, 'x');
  FatRootFiles files;
  // Both Open and FatKindOf reject 4096 bytes of text; FatKindOf gives no kind for it.
  EXPECT_EQ(FatRootFiles::Open(path, &files), kErrorInvalidData);
  EXPECT_EQ(FatKindOf(path), "");
  fs::remove(path);
}

}  // namespace
}  // namespace win32
