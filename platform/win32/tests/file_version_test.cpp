/*
 * Tests ReadFileVersion against this test program, against hand-made files that are empty,
 * truncated, corrupted or not executables at all, and against every program and shared library in
 * the build's bin and lib directories. The expected text comes from KORVANE_PROJECT_VERSION padded
 * to four parts. A record built with MakeVersionRecord, written on its own, serves as the smallest
 * readable file.
 */
#include "platform/win32/file_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace win32 {
namespace {
namespace fs = std::filesystem;

// Reads the whole file into memory; a file that cannot be opened gives an empty vector.
std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

TEST(FileVersion, ProgramsCarryTheProjectVersionAndHostileFilesHaveNone) {
  FileVersion v;
  ASSERT_EQ(ReadFileVersion("/proc/self/exe", &v), kOk);
  EXPECT_EQ(FileVersionText(v) + "", [] {
    // The project version's four parts, as the record keeps them (a missing fourth is 0).
    std::string p = KORVANE_PROJECT_VERSION;
    int dots = 0;
    for (char c : p) dots += c == '.';
    while (dots++ < 3) p += ".0";
    return p;
  }());
  EXPECT_EQ(v.description, "Korvane Win32 layer tests");
  // The product version's high part must equal the file version's.
  EXPECT_EQ(v.product_ms, v.file_ms);

  const fs::path dir = fs::temp_directory_path() / ("korvane-version-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<char> self = Bytes("/proc/self/exe");
  const auto write = [&](const std::string& name, const void* data, size_t size) {
    std::ofstream(dir / name, std::ios::binary).write(static_cast<const char*>(data),
                                                       static_cast<std::streamsize>(size));
    return (dir / name).string();
  };
  // Built at compile time. Written alone to a file, it must read as 1.A.0.3, with the second part
  // 10 shown as A.
  constexpr VersionRecord bare = MakeVersionRecord(1, 10, 0, 3, "Kor2kDrv placeholder");
  struct Case {
    std::string path;
    ErrorCode expected;
    const char* text;
  };
  std::vector<char> wrong_count = self;
  wrong_count[0x3C] = static_cast<char>(0xFF);  // more sections than the file holds
  wrong_count[0x3D] = static_cast<char>(0x7F);
  std::vector<char> bad_magic(reinterpret_cast<const char*>(&bare),
                              reinterpret_cast<const char*>(&bare) + sizeof bare);
  // A single changed byte at offset 3 of the record must be enough for the file to be refused.
  bad_magic[3] = 'X';
  VersionRecord unterminated = bare;
  // Filling the whole description leaves it without a terminating zero, and such a record must be
  // refused.
  std::fill(std::begin(unterminated.description), std::end(unterminated.description), 'd');
  // A missing path is the only case that gives kErrorFileNotFound; a directory, plain text, an
  // empty file and truncated copies all give kErrorNoVersionRecord.
  const Case cases[] = {
      {write("bare.sys", &bare, sizeof bare), kOk, "1.A.0.3"},
      {write("text.txt", "no version here\n", 16), kErrorNoVersionRecord, ""},
      {write("empty", "", 0), kErrorNoVersionRecord, ""},
      {write("half.exe", self.data(), self.size() / 2), kErrorNoVersionRecord, ""},
      {write("count.exe", wrong_count.data(), wrong_count.size()), kErrorNoVersionRecord, ""},
      {write("magic.sys", bad_magic.data(), bad_magic.size()), kErrorNoVersionRecord, ""},
      {write("short.sys", &bare, sizeof bare - 1), kErrorNoVersionRecord, ""},
      {write("long.sys", &unterminated, sizeof unterminated), kErrorNoVersionRecord, ""},
      {(dir / "missing.exe").string(), kErrorFileNotFound, ""},
      {dir.string(), kErrorNoVersionRecord, ""},
  };
  for (const Case& c : cases) {
    FileVersion got;
    EXPECT_EQ(ReadFileVersion(c.path, &got), c.expected) << c.path;
    if (c.expected == kOk) {
      EXPECT_EQ(FileVersionText(got), c.text);
    }
  }
  fs::remove_all(dir);
}

// Every program beside this one (build/bin) and every shared library in build/lib carries the
// project's record: a target added without korvane_version_record() shows up here.
TEST(FileVersion, EveryProgramAndSharedLibraryBuiltCarriesOne) {
  FileVersion self;
  ASSERT_EQ(ReadFileVersion("/proc/self/exe", &self), kOk);
  // read_symlink gives the real executable's path; its directory is taken as build/bin, with lib
  // beside it.
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  std::vector<std::string> without;
  for (const fs::path& dir : {bin, bin.parent_path() / "lib"}) {
    std::error_code ec;
    // A missing directory sets ec and yields no entries instead of throwing.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      const bool library = name.ends_with(".so") || name.find(".so.") != std::string::npos;
      char head[4] = {};
      std::ifstream(e.path(), std::ios::binary).read(head, sizeof head);
      // Only files that start with the ELF magic are checked, so scripts and data files beside the
      // programs are skipped.
      const bool elf = std::equal(head, head + 4, "\x7f" "ELF");
      // In bin, any owner-executable ELF file counts as a program. A shared library is one whose
      // name ends in .so or contains .so.
      const bool program = dir == bin && (e.status().permissions() & fs::perms::owner_exec) !=
                                             fs::perms::none;
      if (!e.is_regular_file() || !elf || !(library || program)) continue;
      FileVersion v;
      // A file passes only if its record reads, its file version equals this program's in both
      // halves, and its description is not empty.
      if (ReadFileVersion(e.path().string(), &v) != kOk || v.file_ms != self.file_ms ||
          v.file_ls != self.file_ls || v.description.empty()) {
        without.push_back(name);
      }
    }
  }
  EXPECT_TRUE(without.empty()) << "without the project's version record: "
                               << ::testing::PrintToString(without);
}

}  // namespace
}  // namespace win32
