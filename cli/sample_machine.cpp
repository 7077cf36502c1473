/*
 * Builds a new sample machine on the host. The machine is a sparse disk image with an NTFS C:, a
 * FAT32 D: and a FAT32 E:, storage files on C: and D:, a few sample files, an optional bootable
 * guest on D:, and a machine.toml naming the disk and drives. MakeSampleMachine first checks the
 * request and the host (programs, FUSE, free space). SampleBuilder::Run then builds everything in
 * a hidden temporary folder beside the target, and renames it into place only when every step
 * succeeded. External tools do the partitioning, formatting and copying, each logged to
 * log/init.log. The builder's destructor unmounts and deletes whatever a failed run left behind.
 */
#include "cli/sample_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/status_record.h"
#include "machine/machine.h"
#include "cli/command.h"
#include "machine/fuse_mount.h"
#include "machine/process.h"

namespace cli {
namespace fs = std::filesystem;

namespace {

// Counts in 512-byte sectors: 2048 sectors is one MiB, and partitions start on MiB boundaries.
constexpr uint64_t kMiBSectors = 2048;
constexpr uint64_t kAlignSectors = 2048;
constexpr uint32_t kBootStatusBytes = 2048;
// Seconds allowed for each external tool, and milliseconds to wait for the ntfs-3g mount to
// appear.
constexpr int kToolSeconds = 120;
constexpr int kMountMs = 20000;

// Checked by CheckSampleRequest before anything is made; fusermount and syslinux are checked
// apart, the latter only when a guest is wanted.
const char* const kNeededPrograms[] = {"sfdisk", "mkntfs", "ntfs-3g", "mkfs.fat",
                                       "mcopy",  "mmd",    "mattrib"};
// The syslinux master boot code: it starts the active partition's boot sector.
constexpr const char* kMbrCode = "/usr/lib/syslinux/mbr/mbr.bin";
constexpr size_t kMbrCodeBytes = 440;  // the partition table and signature follow

// The boot loader's settings on D:: the guest on the serial console, the drives of the sample
// and the guest script the guest runs (a file on the unprotected E:).
std::string GuestBootConfig() {
  // korvane.drives pairs each letter with the partition number that WriteMachineFile gives it, C:
  // 1, D: 2 and E: 3.
  return "SERIAL 0 115200\r\nPROMPT 0\r\nTIMEOUT 0\r\nDEFAULT guest\r\nLABEL guest\r\n"
         "  KERNEL /VMLINUZ\r\n  INITRD /INITRD.GZ\r\n"
         "  APPEND console=ttyS0,115200 quiet korvane.drives=C:1,D:2,E:3 "
         "korvane.script=E:/GUEST.SH\r\n";
}

// The files put on each volume besides the storage file: path (with '/') and contents.
using FileTree = std::map<std::string, std::string>;

// Paths with '/' become nested folders, as WriteTextFile makes the parents of each file.
FileTree SystemVolumeFiles() {
  return {
      {"WINDOWS/win.ini",
       "; for 16-bit app support\r\n[fonts]\r\n[extensions]\r\n[mci extensions]\r\n[files]\r\n"},
      {"WINDOWS/system32/drivers/etc/hosts", "127.0.0.1       localhost\r\n"},
      {"Documents and Settings/Owner/My Documents/letter.txt",
       "Dear reader,\r\n\r\nanything changed on this drive while it is protected is gone after "
       "the next restart.\r\n"},
      {"Program Files/Sample/readme.txt", "A program installed before protection was switched on.\r\n"},
  };
}

FileTree DataVolumeFiles() {
  return {
      {"DATA/REPORT.TXT", "Quarterly report: nothing to report.\r\n"},
      {"DATA/BUDGET.CSV", "item,amount\r\npaper,12\r\ntoner,80\r\n"},
      {"PHOTOS/README.TXT", "No photos yet.\r\n"},
  };
}

FileTree ScratchVolumeFiles() {
  return {{"README.TXT",
           "This volume has no storage file, so it is not protected: what is written here is "
           "kept after a restart.\r\n"}};
}

// Rounds a sector count up to the next MiB: 747521 becomes 749568, while 747520 stays as it is.
uint64_t AlignUp(uint64_t v) { return (v + kAlignSectors - 1) / kAlignSectors * kAlignSectors; }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops until all n bytes are written at offset `at`, retrying on EINTR and continuing after short
// writes; a zero or failed write returns false.
bool WriteAll(int fd, const void* data, size_t n, uint64_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
    at += static_cast<uint64_t>(put);
  }
  return true;
}

// Makes the parent folders first; binary mode keeps the texts' CRLF line ends byte for byte.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (ec || !out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// The first two sectors of a new storage file: the status record, then zeros.
bool StorageHeader(const std::string& password, uint8_t out[2 * kor::kStatusRecordSize],
                   std::string* error) {
  // Zeroed first, so only what the two record calls write is non-zero; the same random state and a
  // 30-bit clock feed both calls.
  std::memset(out, 0, 2 * kor::kStatusRecordSize);
  kor::RandomState random;
  const auto clock = static_cast<uint32_t>(std::time(nullptr)) & 0x3FFFFFFFu;
  const auto* p = reinterpret_cast<const uint8_t*>(password.data());
  if (!kor::WritePasswordRecord(out, p, static_cast<uint32_t>(password.size()), random, clock)) {
    *error = "the password cannot be stored";
    return false;
  }
  kor::EncodeNextBootCode(21, out, random, clock);
  return true;
}

// Copies the data of `from` (its holes skipped, so they stay holes) into `to` at byte `at`.
bool CopyVolumeInto(const std::string& from, const std::string& to, uint64_t at,
                    std::string* error) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = Errno("cannot open " + from);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    *error = Errno("cannot open " + to);
    ::close(in);
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  bool ok = true;
  off_t pos = 0;
  while (ok) {
    // SEEK_DATA finds the next data at or after pos and SEEK_HOLE the end of that stretch; each
    // stretch is copied in 1 MiB reads to its own offset plus `at`.
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) break;  // no data after pos
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) {
      ok = false;
      break;
    }
    for (off_t p = data; ok && p < hole;) {
      size_t n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
      ssize_t got = ::pread(in, buf.data(), n, p);
      ok = got > 0 && WriteAll(out, buf.data(), static_cast<size_t>(got),
                               at + static_cast<uint64_t>(p));
      // A zero or failed read sets ok to false, which ends both loops; p only moves by what was
      // read.
      p += got > 0 ? got : 0;
    }
    pos = hole;
  }
  if (!ok) *error = Errno("cannot copy " + from + " into " + to);
  // fsync makes the image hold the volume before the caller deletes the volume file.
  if (ok && ::fsync(out) != 0) {
    *error = Errno("cannot write " + to);
    ok = false;
  }
  ::close(in);
  ::close(out);
  return ok;
}

// The work of one MakeSampleMachine call: the temporary folder and what is mounted in it.
class SampleBuilder {
 public:
  // Keeps references to the request and the progress callback, so both must outlive the builder,
  // as they do inside MakeSampleMachine.
  SampleBuilder(const SampleRequest& request,
                const std::function<void(const std::string&)>& progress)
      : request_(request), progress_(progress) {}

  // Cleans up after a failed Run: an ntfs-3g mount still up is stopped before the staging folder
  // is deleted. After a success, staging_ is empty and mount_pid_ is -1, so nothing is touched.
  ~SampleBuilder() {
    std::string ignored;
    if (mount_pid_ > 0) machine::StopFuseMount(mount_point_, mount_pid_, 60000, &ignored);
    if (!staging_.empty()) {
      std::error_code ec;
      fs::remove_all(staging_, ec);
    }
  }

  int Run(std::string* error) {
    const fs::path final_dir(request_.directory);
    const fs::path parent = final_dir.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      *error = "cannot make " + parent.string() + ": " + ec.message();
      return kExitFailure;
    }
    // A hidden sibling of the target, e.g. /m/.box.init-XXXXXX for /m/box, so the final rename is
    // a move within one folder.
    std::string pattern = (parent / ("." + final_dir.filename().string() + ".init-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      *error = Errno("cannot make a temporary folder in " + parent.string());
      return kExitFailure;
    }
    staging_ = pattern;
    // mkdtemp made it private; the machine folder gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(staging_.c_str(), 0777 & ~mask);
    Step("making the machine in a temporary folder " + staging_);
    for (const char* sub : {"disks", "run", "log", "work/mnt", "drives/C", "drives/D", "drives/E"}) {
      fs::create_directories(fs::path(staging_) / sub, ec);
      if (ec) {
        *error = "cannot make " + staging_ + "/" + sub + ": " + ec.message();
        return kExitFailure;
      }
    }
    log_ = staging_ + "/log/init.log";
    image_ = staging_ + "/disks/disk0.img";
    // The storage header is made once, before the disk, and reused for both storage files; a
    // password it cannot store counts as bad input.
    if (!StorageHeader(request_.password, header_, error)) return kExitBadInput;
    // Order matters: the partition table first, then C:, D: and E:. The guest on D: comes only
    // when a guest folder is given, and machine.toml comes last.
    if (!MakeDisk(error) || !MakeSystemVolume(error) || !MakeFatVolume(parts_[1], error) ||
        !MakeFatVolume(parts_[2], error) ||
        (!request_.guest_directory.empty() && !InstallGuest(parts_[1], error)) ||
        !WriteMachineFile(error)) {
      return kExitFailure;
    }
    fs::remove_all(staging_ + "/work", ec);
    // Renames the staging folder over the target, which must be missing or an empty directory;
    // clearing staging_ then keeps the destructor from deleting the result.
    if (::rename(staging_.c_str(), request_.directory.c_str()) != 0) {
      *error = Errno("cannot move the new machine to " + request_.directory);
      return kExitFailure;
    }
    staging_.clear();
    Step("machine ready at " + request_.directory);
    return kExitOk;
  }

 private:
  void Step(const std::string& line) { progress_(line); }

  // The mtools image@@offset form with the partition's byte offset; first 747520 gives
  // disk0.img@@382730240.
  std::string Off(const SamplePartition& p) const {
    return image_ + "@@" + std::to_string(p.first * 512);
  }

  // Appends the command line and its output to log/init.log whether or not the program succeeded;
  // the result is RunProgram's.
  bool Run(const std::vector<std::string>& argv, const std::string& input, int seconds,
           std::string* error) {
    machine::ProgramRun run;
    bool ok = machine::RunProgram(argv, input, seconds, &run, error);
    std::ofstream log(log_, std::ios::app);
    log << "$ " << machine::CommandText(argv) << "\n" << run.output;
    return ok;
  }

  bool MakeDisk(std::string* error) {
    parts_ = SamplePartitions(request_.storage_mb, &disk_sectors_);
    Step("disk 0: " + std::to_string(disk_sectors_ / kMiBSectors) + " MiB image " + image_ +
         " (sparse)");
    // O_EXCL, as the image is new in the fresh staging folder; ftruncate sets its full size
    // without writing data, so it stays sparse.
    int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(disk_sectors_ * 512)) != 0) {
      *error = Errno("cannot make " + image_);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    // An sfdisk script with a DOS label and one line per partition, its type in hex; 100 MiB
    // storage gives "start=2048, size=745472, type=7" for C:.
    std::string table = "label: dos\nunit: sectors\n";
    char line[128];
    for (const SamplePartition& p : parts_) {
      std::snprintf(line, sizeof line, "start=%llu, size=%llu, type=%x\n",
                    static_cast<unsigned long long>(p.first),
                    static_cast<unsigned long long>(p.sectors), p.type);
      table += line;
    }
    Step("disk 0: partition table (sfdisk): C: NTFS, D: FAT32, E: FAT32");
    return Run({"sfdisk", "-q", image_}, table, kToolSeconds, error);
  }

  // C: is made in a volume file of its own (mkntfs cannot write at an offset), filled through
  // ntfs-3g, then copied to its partition.
  bool MakeSystemVolume(std::string* error) {
    const SamplePartition& p = parts_[0];
    const std::string vol = staging_ + "/work/C.vol";
    const std::string mnt = staging_ + "/work/mnt";
    Step("C: NTFS volume of " + std::to_string(p.sectors / kMiBSectors) + " MiB (mkntfs)");
    int fd = ::open(vol.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(p.sectors * 512)) != 0) {
      *error = Errno("cannot make " + vol);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    // -p gives the partition's start sector and -H, -S a 255-head, 63-sector geometry for the
    // volume's place in the image. -Q formats quickly, -c sets 4096-byte clusters and -F allows a
    // plain file.
    if (!Run({"mkntfs", "-F", "-Q", "-q", "-c", "4096", "-p", std::to_string(p.first), "-H",
              "255", "-S", "63", "-L", p.label, vol},
             "", kToolSeconds, error)) {
      return false;
    }
    mount_point_ = mnt;
    // mount_point_ and mount_pid_ are set so the destructor can unmount C: if a later step fails.
    mount_pid_ = machine::StartFuseMount({"ntfs-3g", "-o", "no_detach,big_writes", vol, mnt}, mnt, log_,
                                kMountMs, error);
    if (mount_pid_ < 0) return false;
    // The storage file first, on the empty volume, so that it lies in one run.
    Step("C: writing \\STORAGE.KOR, " + std::to_string(request_.storage_mb) +
         " MiB (through ntfs-3g)");
    if (!WriteStorageFile(mnt + "/STORAGE.KOR", error)) return false;
    Step("C: \\WINDOWS\\bootstat.dat and a few folders and files");
    std::string bootstat(kBootStatusBytes, '\0');
    if (!WriteTextFile(mnt + "/WINDOWS/bootstat.dat", bootstat, error)) return false;
    for (const auto& [path, text] : SystemVolumeFiles()) {
      if (!WriteTextFile(mnt + "/" + path, text, error)) return false;
    }
    // Hidden, system and read-only (0x02 | 0x04 | 0x01), as the file attributes ntfs-3g shows.
    uint32_t attributes = 0;
    const std::string storage = mnt + "/STORAGE.KOR";
    // A failed read starts from 0. The value is byte-swapped, ORed with 0x7 and swapped back, so
    // the bits land where the big-endian attribute value keeps them.
    if (::getxattr(storage.c_str(), "system.ntfs_attrib_be", &attributes, 4) != 4) attributes = 0;
    attributes = __builtin_bswap32(__builtin_bswap32(attributes) | 0x7u);
    if (::setxattr(storage.c_str(), "system.ntfs_attrib_be", &attributes, 4, 0) != 0) {
      *error = Errno("cannot set the attributes of " + storage);
      return false;
    }
    Step("C: unmounting (ntfs-3g writes everything back)");
    // The longest wait in this file; mount_pid_ is reset once it succeeds so the destructor does
    // not stop it again.
    if (!machine::StopFuseMount(mnt, mount_pid_, 300000, error)) return false;
    mount_pid_ = -1;
    Step("C: copying the volume to partition 1 (sector " + std::to_string(p.first) + ")");
    // Only the data stretches of the sparse volume file are copied, at the partition's byte offset
    // in the image.
    if (!CopyVolumeInto(vol, image_, p.first * 512, error)) return false;
    std::error_code ec;
    fs::remove(vol, ec);
    return true;
  }

  bool WriteStorageFile(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = Errno("cannot create " + path);
      return false;
    }
    std::vector<uint8_t> chunk(1 << 20, 0);
    std::memcpy(chunk.data(), header_, sizeof header_);
    const uint32_t total = request_.storage_mb;
    bool ok = true;
    for (uint32_t mb = 0; ok && mb < total; ++mb) {
      ok = WriteAll(fd, chunk.data(), chunk.size(), uint64_t{mb} << 20);
      // The header belongs in the first MiB only; once that chunk is written it is zeroed, so
      // every later MiB is zeros.
      if (mb == 0) std::memset(chunk.data(), 0, sizeof header_);
      // Reports each quarter but the last for files of 256 MiB or more; with 257 MiB, total / 4 is
      // 64 and it prints 24%, 49%, 74% and 99%.
      if (ok && total >= 256 && (mb + 1) % (total / 4) == 0 && mb + 1 < total) {
        Step("   " + std::to_string((mb + 1) * 100 / total) + "%");
      }
    }
    if (!ok || ::fsync(fd) != 0) {
      *error = Errno("cannot write " + path);
      ok = false;
    }
    ::close(fd);
    return ok;
  }

  // Copies a file tree into the root of the FAT volume of `p` with mtools.
  bool CopyTree(const SamplePartition& p, const FileTree& files, std::string* error) {
    // The files are first written to a host tree for the drive, then each top-level entry is
    // passed to one recursive mcopy into the volume's root.
    const std::string src = staging_ + "/work/files-" + std::string(1, p.letter);
    for (const auto& [path, text] : files) {
      if (!WriteTextFile(src + "/" + path, text, error)) return false;
    }
    std::vector<std::string> argv = {"mcopy", "-s", "-i", Off(p)};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(src, ec)) argv.push_back(entry.path().string());
    argv.push_back("::");
    return Run(argv, "", kToolSeconds, error);
  }

  bool MakeFatVolume(const SamplePartition& p, std::string* error) {
    const std::string drive = std::string(1, p.letter) + ":";
    // FAT32 needs 65525 clusters or more: the largest cluster (up to 4 KiB) that still gives
    // them.
    int per_cluster = 8;
    // D: with 100 MiB storage has 335872 sectors: 8 per cluster gives 41984 clusters and 4 gives
    // 83968, so 4 is used; E:'s 81920 sectors go down to 1.
    while (per_cluster > 1 && p.sectors / static_cast<uint64_t>(per_cluster) < 70000) {
      per_cluster /= 2;
    }
    Step(drive + " FAT32 volume of " + std::to_string(p.sectors / kMiBSectors) +
         " MiB (mkfs.fat)");
    // --offset and -h both take the partition's start sector, and the size is given in 1 KiB
    // blocks, hence sectors / 2.
    if (!Run({"mkfs.fat", "-F", "32", "-s", std::to_string(per_cluster), "-n", p.label,
              "--offset", std::to_string(p.first), "-h", std::to_string(p.first), image_,
              std::to_string(p.sectors / 2)},
             "", kToolSeconds, error)) {
      return false;
    }
    if (p.storage) {
      Step(drive + " writing \\STORAGE.KOR, " + std::to_string(request_.storage_mb) +
           " MiB (mcopy)");
      const std::string storage = staging_ + "/work/STORAGE.KOR";
      // A host file holding the header, extended by ftruncate to full size so the rest is a hole.
      int fd = ::open(storage.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && WriteAll(fd, header_, sizeof header_, 0) &&
                ::ftruncate(fd, static_cast<off_t>(uint64_t{request_.storage_mb} << 20)) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        *error = Errno("cannot write " + storage);
        return false;
      }
      // Copied first onto the fresh volume: one cluster chain.
      if (!Run({"mcopy", "-i", Off(p), storage, "::STORAGE.KOR"}, "",
               kToolSeconds + static_cast<int>(request_.storage_mb), error) ||
          !Run({"mattrib", "-i", Off(p), "+r", "+s", "+h", "::STORAGE.KOR"}, "", kToolSeconds,
               error)) {
        return false;
      }
      std::error_code ec;
      fs::remove(storage, ec);
    }
    Step(drive + " a few folders and files (mcopy)" +
         (p.storage ? std::string() : std::string("; no storage file: not protected")));
    // D: gets the data tree; any other letter here, which is E:, gets the scratch tree.
    return CopyTree(p, p.letter == 'D' ? DataVolumeFiles() : ScratchVolumeFiles(), error);
  }

  // The guest on D: and the boot loader that starts it from the disk.
  bool InstallGuest(const SamplePartition& p, std::string* error) {
    const std::string guest = request_.guest_directory;
    Step("D: the guest from " + guest + " (VMLINUZ, INITRD.GZ, SYSLINUX.CFG; mcopy)");
    const std::string cfg = staging_ + "/work/SYSLINUX.CFG";
    if (!WriteTextFile(cfg, GuestBootConfig(), error) ||
        !Run({"mcopy", "-i", Off(p), guest + "/vmlinuz", "::VMLINUZ"}, "", kToolSeconds, error) ||
        !Run({"mcopy", "-i", Off(p), guest + "/initrd.img", "::INITRD.GZ"}, "", kToolSeconds,
             error) ||
        !Run({"mcopy", "-i", Off(p), cfg, "::SYSLINUX.CFG"}, "", kToolSeconds, error)) {
      return false;
    }
    Step("D: boot loader (syslinux); MBR boot code, D: active");
    // syslinux writes its boot sector into D: at the partition's byte offset in the image.
    if (!Run({"syslinux", "--offset", std::to_string(p.first * 512), "--install", image_}, "",
             kToolSeconds, error)) {
      return false;
    }
    std::ifstream code(kMbrCode, std::ios::binary);
    char mbr[kMbrCodeBytes] = {};
    // Up to 440 bytes are read and written at offset 0, so the partition table after byte 440 is
    // left alone; an empty read fails.
    code.read(mbr, sizeof mbr);
    if (code.gcount() <= 0) {
      *error = std::string("cannot read the master boot code ") + kMbrCode +
               " (package syslinux-common)";
      return false;
    }
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    const bool wrote = fd >= 0 && WriteAll(fd, mbr, static_cast<size_t>(code.gcount()), 0);
    if (fd >= 0) ::close(fd);
    if (!wrote) {
      *error = Errno("cannot write the master boot code into " + image_);
      return false;
    }
    // Marks partition 2, D:, active, so the master boot code starts its boot sector.
    return Run({"sfdisk", "-q", "--activate", image_, "2"}, "", kToolSeconds, error);
  }

  bool WriteMachineFile(std::string* error) {
    machine::Machine machine;
    machine.directory = request_.directory;
    machine.computer_name = machine::DefaultComputerName(request_.directory);
    // Paths name the final directory, not the staging folder, as machine.toml is read after the
    // rename.
    machine.disks.push_back({request_.directory + "/disks/disk0.img", machine::DriverBuild::kPnp});
    int number = 1;
    // All drives are on disk 0, numbered 1 to 3 in parts_ order, matching the sfdisk table and
    // korvane.drives.
    for (const SamplePartition& p : parts_) {
      machine.drives.push_back(
          {p.letter, 0, number++, request_.directory + "/drives/" + std::string(1, p.letter)});
    }
    Step("machine.toml: disk 0 (driver pnp), drives C: D: E:");
    return WriteTextFile(staging_ + "/machine.toml", machine::MachineToToml(machine), error);
  }

  const SampleRequest& request_;
  const std::function<void(const std::string&)>& progress_;
  std::string staging_, log_, image_, mount_point_;
  pid_t mount_pid_ = -1;
  std::vector<SamplePartition> parts_;
  uint64_t disk_sectors_ = 0;
  uint8_t header_[2 * kor::kStatusRecordSize] = {};
};

// The nearest existing folder at or above `dir`.
fs::path ExistingAncestor(fs::path dir) {
  std::error_code ec;
  while (!dir.empty() && !fs::exists(dir, ec) && dir != dir.root_path()) dir = dir.parent_path();
  return dir.empty() ? fs::path("/") : dir;
}

}  // namespace

std::string DefaultGuestDirectory() {
  // KORVANE_GUEST wins when set and non-empty; otherwise it is the guest folder beside the
  // executable's folder, e.g. /opt/k/bin/korvane gives /opt/k/guest.
  if (const char* env = std::getenv("KORVANE_GUEST"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "guest").lexically_normal().string();
}

std::vector<SamplePartition> SamplePartitions(uint32_t storage_mb, uint64_t* disk_sectors) {
  // With storage_mb 100, s is 204800 sectors. C: starts at 2048 with 745472 sectors, D: at 747520
  // with 335872, and E: at 1083392 with 81920. The disk is 1167360 sectors (570 MiB), a spare MiB
  // included.
  const uint64_t s = uint64_t{storage_mb} * kMiBSectors;
  std::vector<SamplePartition> parts;
  // NTFS keeps its metadata in the middle of the volume and a zone for $MFT near the start: the
  // free space between them holds the storage file in one run when the volume is about three
  // times its size.
  uint64_t first = kAlignSectors;
  parts.push_back({'C', true, 0x07, first, 3 * s + 64 * kMiBSectors, true, "SYSTEM"});
  first = AlignUp(first + parts.back().sectors);
  parts.push_back({'D', false, 0x0C, first, s + 64 * kMiBSectors, true, "DATA"});
  first = AlignUp(first + parts.back().sectors);
  parts.push_back({'E', false, 0x0C, first, 40 * kMiBSectors, false, "SCRATCH"});
  *disk_sectors = AlignUp(first + parts.back().sectors) + kAlignSectors;
  return parts;
}

int CheckSampleRequest(const SampleRequest& request, std::string* error) {
  if (request.storage_mb < kMinStorageMb || request.storage_mb > kMaxStorageMb) {
    *error = "--storage-mb must be " + std::to_string(kMinStorageMb) + " to " +
             std::to_string(kMaxStorageMb) + " (MiB per storage file), not " +
             std::to_string(request.storage_mb);
    return kExitBadInput;
  }
  const auto* pw = reinterpret_cast<const uint8_t*>(request.password.data());
  if (request.password.size() < kMinPasswordLength ||
      !kor::IsStorablePassword(pw, static_cast<uint32_t>(request.password.size()))) {
    *error = "the password must be " + std::to_string(kMinPasswordLength) + " to " +
             std::to_string(kor::kMaxPasswordLength) + " bytes long";
    return kExitBadInput;
  }
  const fs::path dir(request.directory);
  std::error_code ec;
  // Any machine.toml means an existing machine; otherwise the folder may exist only as an empty
  // directory, as the final rename needs.
  if (fs::exists(dir / "machine.toml", ec)) {
    *error = request.directory + " already holds a machine (machine.toml); remove it first or "
                                 "choose another folder";
    return kExitBadInput;
  }
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      *error = request.directory + " exists and is not a folder";
      return kExitBadInput;
    }
    if (!fs::is_empty(dir, ec)) {
      *error = request.directory + " is not empty; a new machine needs an empty or new folder";
      return kExitBadInput;
    }
  }
  std::string missing;
  for (const char* program : kNeededPrograms) {
    if (machine::FindProgram(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  // Either fusermount name will do; fusermount3 is reported only when both are missing.
  if (machine::FindProgram("fusermount3").empty() && machine::FindProgram("fusermount").empty()) {
    missing += std::string(missing.empty() ? "" : ", ") + "fusermount3";
  }
  if (!request.guest_directory.empty()) {
    // A missing guest file fails at once, before the missing programs are reported.
    for (const char* file : {"vmlinuz", "initrd.img"}) {
      if (!fs::is_regular_file(fs::path(request.guest_directory) / file, ec)) {
        *error = "no guest in " + request.guest_directory + " (" + file +
                 " is missing): build it with scripts/build-guest.sh " + request.guest_directory;
        return kExitFailure;
      }
    }
    if (machine::FindProgram("syslinux").empty() || ::access(kMbrCode, R_OK) != 0) {
      missing += std::string(missing.empty() ? "" : ", ") + "syslinux (packages syslinux, syslinux-common)";
    }
  }
  if (!missing.empty()) {
    *error = "cannot find " + missing +
             " (packages fdisk, ntfs-3g, dosfstools, mtools, fuse3; scripts/install-deps.sh "
             "installs them)";
    return kExitFailure;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    *error = "ntfs-3g needs FUSE, but /dev/fuse cannot be opened";
    return kExitFailure;
  }
  // Written out: both storage files, and the NTFS volume twice while it is copied into place.
  const fs::path where = ExistingAncestor(dir.parent_path());
  struct statvfs st{};
  if (::statvfs(where.c_str(), &st) == 0) {
    // Measured on the nearest existing ancestor, as the target may not exist yet. 100 MiB storage
    // needs 3 × 100 + 64 = 364 MiB; a failing statvfs skips the check.
    const uint64_t free_mb = uint64_t{st.f_bavail} * st.f_frsize >> 20;
    const uint64_t need_mb = 3 * uint64_t{request.storage_mb} + 64;
    if (free_mb < need_mb) {
      *error = "a sample machine with " + std::to_string(request.storage_mb) +
               " MiB storage files needs about " + std::to_string(need_mb) + " MiB free in " +
               where.string() + ", which has " + std::to_string(free_mb) + " MiB";
      return kExitFailure;
    }
  }
  return kExitOk;
}

int MakeSampleMachine(const SampleRequest& request,
                      const std::function<void(const std::string&)>& progress,
                      std::string* error) {
  int code = CheckSampleRequest(request, error);
  if (code != kExitOk) return code;
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  SampleBuilder builder(request, progress);
  return builder.Run(error);
}

}  // namespace cli
