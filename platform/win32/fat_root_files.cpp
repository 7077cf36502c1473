/*
 * Reads and changes files in the root directory of a FAT volume image through one file descriptor.
 * Open parses the boot sector, derives the layout and the FAT kind from the cluster count, and
 * loads the first FAT into fat_ as one 32-bit value per cluster. Later calls edit that table in
 * memory and write it back to every FAT copy with WriteFats. Each name-based call first resolves
 * the name with Find, which rescans the root slots listed by RootSlots, so the directory is reread
 * from disk on every call. Resize writes new clusters' zeros and the tables before the entry,
 * while Remove marks the entry before freeing its chain.
 */
#include "platform/win32/fat_root_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ctime>
#include <utility>
#include <cctype>
#include <cerrno>

namespace win32 {
namespace {

// First byte of an entry freed by deletion: Find skips such slots and Create reuses them.
constexpr uint8_t kDeletedMark = 0xE5;
// Attribute value of a long-name entry; these never match in Find and are marked deleted in front
// of a renamed or removed entry.
constexpr uint8_t kLongNameAttributes = 0x0F;
// Attribute bit of a volume label, which Find never matches.
constexpr uint8_t kVolumeLabel = 0x08;
// Directory bit: SetAttributes keeps it as it was and Remove refuses entries that have it.
constexpr uint8_t kDirectory = 0x10;
// Size of the zero buffer Resize writes from (1 MiB), so a long run of new clusters takes several
// writes and several progress calls.
constexpr size_t kZeroChunk = 1 << 20;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Keeps only the low 16 bits of v, which is why Put32 passes v >> 16 for the upper half.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// Zero is rejected as well, so a boot sector with 0 sectors per cluster fails Open.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The cluster number is split in the entry: high 16 bits at 0x14, low 16 bits at 0x1A. Example:
// cluster 0x00012345 is stored as 0x0001 and 0x2345.
uint32_t FirstCluster(const uint8_t* e) { return uint32_t{U16(e + 0x14)} << 16 | U16(e + 0x1A); }
void SetFirstCluster(uint8_t* e, uint32_t n) {
  Put16(e + 0x14, n >> 16);
  Put16(e + 0x1A, n);
}

// The date and time of now in the directory's form.
void Stamp(uint8_t* e, bool created) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Years since 1980 go in bits 9-15 (clamped at 0 for earlier years), month 1-12 in bits 5-8 and
  // day in bits 0-4.
  const uint32_t date = static_cast<uint32_t>(std::max(t.tm_year - 80, 0) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  // Seconds are halved to fit five bits, so times have two-second steps; 14:30:45 stores seconds
  // as 22.
  const uint32_t time = static_cast<uint32_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  // Only a new entry gets the creation time and date; every call sets the last-access date and the
  // write time and date.
  if (created) {
    Put16(e + 0x0E, time);
    Put16(e + 0x10, date);
  }
  Put16(e + 0x12, date);
  Put16(e + 0x16, time);
  Put16(e + 0x18, date);
}

}  // namespace

// Splits at the first dot, so a second dot lands in the extension and rejects the name; an empty
// base, a base over 8 or an extension over 3 characters also yields the empty string that callers
// treat as an invalid name.
std::string ShortNameForm(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) {
    return "";
  }
  // Only letters, digits and the listed punctuation pass; spaces do not, so a name cannot carry
  // its own padding.
  auto valid = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
  };
  // Starts as eleven spaces so a short base or extension comes out space-padded: "a.b" becomes "A"
  // plus seven spaces, "B" plus two spaces.
  std::string form(11, ' ');
  for (size_t i = 0; i < base.size(); ++i) {
    if (!valid(base[i])) return "";
    // The cast to unsigned char keeps toupper defined for every char value.
    form[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[i])));
  }
  for (size_t i = 0; i < ext.size(); ++i) {
    if (!valid(ext[i])) return "";
    form[8 + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ext[i])));
  }
  return form;
}

// Opens the volume only to classify it; any Open failure, including a missing file, gives the
// empty string, and the descriptor closes when files goes out of scope.
std::string FatKindOf(const std::string& device_file) {
  FatRootFiles files;
  if (FatRootFiles::Open(device_file, &files) != kOk) return "";
  return files.kind();
}

FatRootFiles::~FatRootFiles() {
  if (fd_ >= 0) ::close(fd_);
}

// Delegates to move assignment; the members start at their defaults, so fd_ is -1 and nothing is
// closed there.
FatRootFiles::FatRootFiles(FatRootFiles&& other) noexcept { *this = std::move(other); }

FatRootFiles& FatRootFiles::operator=(FatRootFiles&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptor before taking the other's; the other is left with -1 so
    // its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    kind_ = std::move(other.kind_);
    bytes_per_sector_ = other.bytes_per_sector_;
    sectors_per_cluster_ = other.sectors_per_cluster_;
    reserved_sectors_ = other.reserved_sectors_;
    fat_count_ = other.fat_count_;
    fat_sectors_ = other.fat_sectors_;
    root_entries_ = other.root_entries_;
    root_cluster_ = other.root_cluster_;
    fs_info_sector_ = other.fs_info_sector_;
    first_data_sector_ = other.first_data_sector_;
    cluster_count_ = other.cluster_count_;
    next_free_ = other.next_free_;
    fat_ = std::move(other.fat_);
  }
  return *this;
}

// Loops because pread may return fewer bytes than asked; a zero return at end of file or an error
// gives kErrorReadFault with the buffer partly filled.
ErrorCode FatRootFiles::ReadBytes(uint64_t at, void* data, size_t size) const {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(at));
    if (n <= 0) return kErrorReadFault;
    p += n;
    at += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return kOk;
}

ErrorCode FatRootFiles::WriteBytes(uint64_t at, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(at));
    // ENOSPC is reported as disk full; any other failure, or a write of zero bytes, as a write
    // fault.
    if (n <= 0) return errno == ENOSPC ? kErrorDiskFull : kErrorWriteFault;
    p += n;
    at += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return kOk;
}

// Builds into a local object and moves it into out only on success, so out is untouched on every
// failure and the local's destructor closes the descriptor.
ErrorCode FatRootFiles::Open(const std::string& device_file, FatRootFiles* out) {
  FatRootFiles f;
  f.fd_ = ::open(device_file.c_str(), O_RDWR | O_CLOEXEC);
  // Falls back to read-only so a volume can still be inspected; writes through such a descriptor
  // then fail in WriteBytes.
  if (f.fd_ < 0) f.fd_ = ::open(device_file.c_str(), O_RDONLY | O_CLOEXEC);
  // Any open failure other than a missing file is reported as access denied.
  if (f.fd_ < 0) return errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
  uint8_t boot[512];
  if (f.ReadBytes(0, boot, sizeof boot) != kOk) return kErrorInvalidData;
  // A file shorter than 512 bytes, or one without the boot signature 0x55 0xAA at bytes 510-511,
  // is no FAT volume.
  if (boot[510] != 0x55 || boot[511] != 0xAA) return kErrorInvalidData;
  f.bytes_per_sector_ = U16(boot + 0x0B);
  f.sectors_per_cluster_ = boot[0x0D];
  f.reserved_sectors_ = U16(boot + 0x0E);
  f.fat_count_ = boot[0x10];
  f.root_entries_ = U16(boot + 0x11);
  // The 16-bit total and FAT size fields are used when nonzero, otherwise their 32-bit forms.
  const uint32_t total = U16(boot + 0x13) != 0 ? U16(boot + 0x13) : U32(boot + 0x20);
  f.fat_sectors_ = U16(boot + 0x16) != 0 ? U16(boot + 0x16) : U32(boot + 0x24);
  if (f.bytes_per_sector_ < 512 || f.bytes_per_sector_ > 4096 || !PowerOfTwo(f.bytes_per_sector_) ||
      !PowerOfTwo(f.sectors_per_cluster_) || f.reserved_sectors_ == 0 || f.fat_count_ == 0 ||
      f.fat_sectors_ == 0 || total == 0) {
    return kErrorInvalidData;
  }
  // Fixed root size rounded up to whole sectors, zero when root_entries_ is 0. Example: 512
  // entries of 32 bytes in 512-byte sectors take 32 sectors.
  const uint32_t root_sectors =
      (f.root_entries_ * 32 + f.bytes_per_sector_ - 1) / f.bytes_per_sector_;
  const uint64_t first_data =
      uint64_t{f.reserved_sectors_} + uint64_t{f.fat_count_} * f.fat_sectors_ + root_sectors;
  // The data area must start inside the volume, which also keeps the subtraction below from
  // wrapping.
  if (first_data >= total) return kErrorInvalidData;
  f.first_data_sector_ = static_cast<uint32_t>(first_data);
  f.cluster_count_ = (total - f.first_data_sector_) / f.sectors_per_cluster_;
  // The kind follows from the data cluster count alone, using the standard limits. Example: 100000
  // data sectors at 4 sectors per cluster give 25000 clusters, so FAT16.
  if (f.cluster_count_ < 4085) {
    f.kind_ = "FAT12";
  } else if (f.cluster_count_ < 65525) {
    f.kind_ = "FAT16";
  } else {
    f.kind_ = "FAT32";
    f.root_cluster_ = U32(boot + 0x2C);
    f.fs_info_sector_ = U16(boot + 0x30);
  }
  // FAT12 and FAT16 need a fixed root area; FAT32 takes its root from the cluster chain read
  // above.
  if (f.kind_ != "FAT32" && f.root_entries_ == 0) return kErrorInvalidData;
  // Entries the FAT can hold bound the clusters that can be used.
  const uint64_t fat_bytes = uint64_t{f.fat_sectors_} * f.bytes_per_sector_;
  // FAT12 packs two entries into three bytes, FAT16 uses two bytes and FAT32 four per entry; the
  // first two entries are reserved, hence capacity - 2 usable clusters. Example: a FAT12 table of
  // 3072 bytes holds 2048 entries, so at most 2046 clusters.
  const uint64_t capacity = f.kind_ == "FAT12" ? fat_bytes * 2 / 3 : f.kind_ == "FAT16" ? fat_bytes / 2 : fat_bytes / 4;
  if (capacity < 3) return kErrorInvalidData;
  f.cluster_count_ = static_cast<uint32_t>(std::min<uint64_t>(f.cluster_count_, capacity - 2));
  // The < 2 test comes first so root_cluster_ - 2 cannot wrap.
  if (f.kind_ == "FAT32" && (f.root_cluster_ < 2 || f.root_cluster_ - 2 >= f.cluster_count_)) {
    return kErrorInvalidData;
  }
  // Only the first FAT copy is read; WriteFats later writes this table to every copy.
  std::vector<uint8_t> raw(fat_bytes);
  if (f.ReadBytes(uint64_t{f.reserved_sectors_} * f.bytes_per_sector_, raw.data(), raw.size()) != kOk) {
    return kErrorInvalidData;
  }
  // fat_ is indexed by cluster number, so it holds cluster_count_ + 2 values including the two
  // reserved ones.
  f.fat_.resize(f.cluster_count_ + 2);
  for (uint32_t n = 0; n < f.fat_.size(); ++n) {
    if (f.kind_ == "FAT12") {
      // FAT12 entry n starts at byte n + n / 2: even entries take the low 12 bits of the 16-bit
      // word there, odd entries the high 12. Example: entry 3 starts at byte 4 and is that word's
      // top 12 bits.
      const size_t at = n + n / 2;
      const uint32_t pair = U16(raw.data() + at);
      f.fat_[n] = (n & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    } else if (f.kind_ == "FAT16") {
      f.fat_[n] = U16(raw.data() + size_t{n} * 2);
    } else {
      f.fat_[n] = U32(raw.data() + size_t{n} * 4);
    }
  }
  // The information sector counts only if it reads and both its signature words match; otherwise
  // fs_info_sector_ becomes 0 and WriteFats never touches it. A next-free hint outside the cluster
  // range leaves next_free_ at 2.
  if (f.kind_ == "FAT32" && f.fs_info_sector_ != 0) {
    uint8_t info[512];
    if (f.ReadBytes(uint64_t{f.fs_info_sector_} * f.bytes_per_sector_, info, sizeof info) == kOk &&
        U32(info) == 0x41615252 && U32(info + 484) == 0x61417272) {
      const uint32_t hint = U32(info + 492);
      if (hint >= 2 && hint - 2 < f.cluster_count_) f.next_free_ = hint;
    } else {
      f.fs_info_sector_ = 0;
    }
  }
  *out = std::move(f);
  return kOk;
}

// Counts data clusters only, after Open capped them to what the FAT can hold.
uint64_t FatRootFiles::TotalBytes() const {
  return uint64_t{cluster_count_} * sectors_per_cluster_ * bytes_per_sector_;
}

// Counts zero entries of the in-memory table from cluster 2 on, each a free cluster.
uint64_t FatRootFiles::FreeBytes() const {
  uint64_t free = 0;
  for (uint32_t n = 2; n < fat_.size(); ++n) free += Entry(n) == 0 ? 1 : 0;
  return free * sectors_per_cluster_ * bytes_per_sector_;
}

// Data clusters are numbered from 2, so cluster 2 starts at first_data_sector_; n must be at least
// 2.
uint64_t FatRootFiles::ClusterOffset(uint32_t n) const {
  return (uint64_t{first_data_sector_} + uint64_t{n - 2} * sectors_per_cluster_) * bytes_per_sector_;
}

// On FAT32 the top four bits of an entry are reserved: Entry masks them off and SetEntry keeps
// whatever they held.
uint32_t FatRootFiles::Entry(uint32_t n) const {
  return kind_ == "FAT32" ? fat_[n] & 0x0FFFFFFF : fat_[n];
}

void FatRootFiles::SetEntry(uint32_t n, uint32_t value) {
  fat_[n] = kind_ == "FAT32" ? (fat_[n] & 0xF0000000) | (value & 0x0FFFFFFF) : value;
}

// Follows the table from first until a free entry (0) or an end mark; first 0, as for an empty
// file, gives an empty chain. A value outside the cluster range, or a chain longer than the
// cluster count, which only a loop can produce, gives kErrorInvalidData.
ErrorCode FatRootFiles::ChainOf(uint32_t first, std::vector<uint32_t>* clusters) const {
  clusters->clear();
  const uint32_t end_from = kind_ == "FAT12" ? 0xFF8 : kind_ == "FAT16" ? 0xFFF8 : 0x0FFFFFF8;
  for (uint32_t n = first; n != 0 && n < end_from;) {
    if (n < 2 || n - 2 >= cluster_count_ || clusters->size() >= cluster_count_) {
      return kErrorInvalidData;  // a broken or looping chain
    }
    clusters->push_back(n);
    n = Entry(n);
  }
  return kOk;
}

// Lists the offset of every 32-byte root slot in order: the fixed area after the FAT copies on
// FAT12/16, or each cluster of the root chain on FAT32. Find and Create walk slots in this order.
ErrorCode FatRootFiles::RootSlots(std::vector<uint64_t>* offsets) const {
  offsets->clear();
  if (kind_ != "FAT32") {
    const uint64_t at = (uint64_t{reserved_sectors_} + uint64_t{fat_count_} * fat_sectors_) * bytes_per_sector_;
    for (uint32_t i = 0; i < root_entries_; ++i) offsets->push_back(at + uint64_t{i} * 32);
    return kOk;
  }
  std::vector<uint32_t> chain;
  if (ErrorCode e = ChainOf(root_cluster_, &chain); e != kOk) return e;
  // Example: 8 sectors of 512 bytes per cluster hold 128 entries.
  const uint32_t per_cluster = sectors_per_cluster_ * bytes_per_sector_ / 32;
  for (uint32_t c : chain) {
    for (uint32_t i = 0; i < per_cluster; ++i) offsets->push_back(ClusterOffset(c) + uint64_t{i} * 32);
  }
  return kOk;
}

ErrorCode FatRootFiles::Find(std::string_view name, Slot* slot) const {
  const std::string form = ShortNameForm(name);
  if (form.empty()) return kErrorInvalidName;
  std::vector<uint64_t> offsets;
  if (ErrorCode e = RootSlots(&offsets); e != kOk) return e;
  for (uint64_t at : offsets) {
    uint8_t e[32];
    if (ReadBytes(at, e, sizeof e) != kOk) return kErrorReadFault;
    // A zero first byte marks the end of the used entries, so no slot after it is read.
    if (e[0] == 0) break;
    // Deleted entries, long-name entries and volume labels never match.
    if (e[0] == kDeletedMark || e[0x0B] == kLongNameAttributes || (e[0x0B] & kVolumeLabel) != 0) continue;
    // Compares the 11-byte padded form: the given name may be in any case, but the stored name
    // must be in capitals.
    if (std::memcmp(e, form.data(), 11) == 0) {
      slot->offset = at;
      std::memcpy(slot->entry, e, 32);
      return kOk;
    }
  }
  return kErrorFileNotFound;
}

// Rename and Remove use it to stop walking back over long-name entries at the start of the root or
// of a root cluster. An offset below 32 is refused, since the slot before it would wrap.
bool FatRootFiles::SameRootRun(uint64_t a, uint64_t b) const {
  if (a < 32) return false;
  const uint64_t data = uint64_t{first_data_sector_} * bytes_per_sector_;
  // On FAT12/16 any b from the fixed root's start on counts as the same run.
  if (kind_ != "FAT32") {  // the fixed root is one run
    return b >= (uint64_t{reserved_sectors_} + uint64_t{fat_count_} * fat_sectors_) * bytes_per_sector_;
  }
  const uint64_t cluster_bytes = uint64_t{sectors_per_cluster_} * bytes_per_sector_;
  // On FAT32 both offsets must lie past the data area's start and in the same cluster.
  return a > data && (a - data) / cluster_bytes == (b - data) / cluster_bytes && b >= data;
}

ErrorCode FatRootFiles::WriteSlot(const Slot& slot) { return WriteBytes(slot.offset, slot.entry, 32); }

// Rereads the first FAT from disk and patches each entry of fat_ into it, so bytes past the last
// cluster's entry keep their disk value; the same bytes then go to each copy.
ErrorCode FatRootFiles::WriteFats() {
  const uint64_t fat_bytes = uint64_t{fat_sectors_} * bytes_per_sector_;
  std::vector<uint8_t> raw(fat_bytes);
  if (ErrorCode e = ReadBytes(uint64_t{reserved_sectors_} * bytes_per_sector_, raw.data(), raw.size()); e != kOk) {
    return e;
  }
  for (uint32_t n = 0; n < fat_.size(); ++n) {
    if (kind_ == "FAT12") {
      uint8_t* p = raw.data() + n + n / 2;
      uint32_t pair = U16(p);
      // For FAT12, an odd entry replaces the upper 12 bits of its word and keeps the low nibble of
      // the entry before it; an even entry keeps the top nibble of the entry after it.
      pair = (n & 1) != 0 ? (pair & 0x000F) | (fat_[n] << 4) : (pair & 0xF000) | (fat_[n] & 0xFFF);
      Put16(p, pair);
    } else if (kind_ == "FAT16") {
      Put16(raw.data() + size_t{n} * 2, fat_[n]);
    } else {
      Put32(raw.data() + size_t{n} * 4, fat_[n]);
    }
  }
  for (uint32_t copy = 0; copy < fat_count_; ++copy) {
    const uint64_t at = (uint64_t{reserved_sectors_} + uint64_t{copy} * fat_sectors_) * bytes_per_sector_;
    if (ErrorCode e = WriteBytes(at, raw.data(), raw.size()); e != kOk) return e;
  }
  // Only when Open accepted the information sector: the free count is recounted from the table and
  // the hint is written as next_free_.
  if (kind_ == "FAT32" && fs_info_sector_ != 0) {
    uint8_t info[512];
    const uint64_t at = uint64_t{fs_info_sector_} * bytes_per_sector_;
    if (ErrorCode e = ReadBytes(at, info, sizeof info); e != kOk) return e;
    uint32_t free = 0;
    for (uint32_t n = 2; n < fat_.size(); ++n) free += Entry(n) == 0 ? 1 : 0;
    Put32(info + 488, free);
    Put32(info + 492, next_free_);
    if (ErrorCode e = WriteBytes(at, info, sizeof info); e != kOk) return e;
  }
  return kOk;
}

ErrorCode FatRootFiles::Stat(std::string_view name, uint64_t* size, uint8_t* attributes) const {
  Slot slot;
  if (ErrorCode e = Find(name, &slot); e != kOk) return e;
  if (size != nullptr) *size = U32(slot.entry + 0x1C);
  if (attributes != nullptr) *attributes = slot.entry[0x0B];
  return kOk;
}

// Keeps the entry's directory bit and accepts only the read-only, hidden, system and archive bits
// (0x27); any other bits are dropped.
ErrorCode FatRootFiles::SetAttributes(std::string_view name, uint8_t attributes) {
  Slot slot;
  if (ErrorCode e = Find(name, &slot); e != kOk) return e;
  slot.entry[0x0B] = static_cast<uint8_t>((slot.entry[0x0B] & kDirectory) | (attributes & 0x27));
  return WriteSlot(slot);
}

ErrorCode FatRootFiles::Create(std::string_view name, uint8_t attributes) {
  const std::string form = ShortNameForm(name);
  if (form.empty()) return kErrorInvalidName;
  Slot existing;
  // Only a missing name allows creation: a match gives kErrorFileExists, and any other error from
  // Find is passed on.
  if (ErrorCode e = Find(name, &existing); e != kErrorFileNotFound) return e == kOk ? kErrorFileExists : e;
  std::vector<uint64_t> offsets;
  if (ErrorCode e = RootSlots(&offsets); e != kOk) return e;
  for (uint64_t at : offsets) {
    uint8_t e[32];
    if (ReadBytes(at, e, sizeof e) != kOk) return kErrorReadFault;
    // Takes the first free or deleted slot; the rest of the new entry stays zero, so the file has
    // size 0 and first cluster 0.
    if (e[0] != 0 && e[0] != kDeletedMark) continue;
    Slot slot;
    slot.offset = at;
    std::memcpy(slot.entry, form.data(), 11);
    slot.entry[0x0B] = static_cast<uint8_t>(attributes & 0x27);
    Stamp(slot.entry, true);
    return WriteSlot(slot);
  }
  // No free slot and the FAT32 root is not extended, so a full root reports disk full.
  return kErrorDiskFull;
}

ErrorCode FatRootFiles::Chain(std::string_view name, std::vector<uint32_t>* clusters) const {
  Slot slot;
  if (ErrorCode e = Find(name, &slot); e != kOk) return e;
  return ChainOf(FirstCluster(slot.entry), clusters);
}

ErrorCode FatRootFiles::Resize(std::string_view name, uint64_t size,
                               const std::function<void(uint64_t, uint64_t)>& progress) {
  // The size field is 32 bits, so sizes above 0xFFFFFFFF are refused.
  if (size > 0xFFFFFFFFull) return kErrorInvalidParameter;
  Slot slot;
  if (ErrorCode e = Find(name, &slot); e != kOk) return e;
  std::vector<uint32_t> chain;
  if (ErrorCode e = ChainOf(FirstCluster(slot.entry), &chain); e != kOk) return e;
  const uint64_t cluster_bytes = uint64_t{sectors_per_cluster_} * bytes_per_sector_;
  // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters need 2.
  const size_t wanted = static_cast<size_t>((size + cluster_bytes - 1) / cluster_bytes);
  const uint32_t end_mark = kind_ == "FAT12" ? 0xFFF : kind_ == "FAT16" ? 0xFFFF : 0x0FFFFFFF;
  // Copies used to restore the in-memory table and hint if writing the tables or the entry fails.
  const std::vector<uint32_t> saved = fat_;
  const uint32_t saved_hint = next_free_;

  if (wanted > chain.size()) {
    // Free clusters, first fit from the hint.
    std::vector<uint32_t> fresh;
    const size_t needed = wanted - chain.size();
    for (uint32_t i = 0; i < cluster_count_ && fresh.size() < needed; ++i) {
      // Scans at most cluster_count_ clusters, starting at next_free_ and wrapping from the last
      // back to 2. Example: with 100 clusters and next_free_ 99, i = 0..3 visit 99, 100, 101, 2.
      const uint32_t n = 2 + (next_free_ - 2 + i) % cluster_count_;
      if (Entry(n) == 0) fresh.push_back(n);
    }
    // Nothing has been written yet, so a full disk leaves the file unchanged.
    if (fresh.size() < needed) return kErrorDiskFull;
    // Every new cluster's bytes first, in runs of neighbours.
    const std::vector<uint8_t> zeros(kZeroChunk, 0);
    const uint64_t total = uint64_t{needed} * cluster_bytes;
    uint64_t done = 0;
    // Groups consecutive cluster numbers so each run is contiguous on disk, written in pieces of
    // at most kZeroChunk bytes; progress hears the running total after each write.
    for (size_t i = 0; i < fresh.size();) {
      size_t j = i + 1;
      while (j < fresh.size() && fresh[j] == fresh[j - 1] + 1) ++j;
      uint64_t at = ClusterOffset(fresh[i]);
      uint64_t left = uint64_t{j - i} * cluster_bytes;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        if (ErrorCode e = WriteBytes(at, zeros.data(), n); e != kOk) return e;
        at += n;
        left -= n;
        done += n;
        if (progress) progress(done, total);
      }
      i = j;
    }
    // Forces the zeros to disk before any table or entry change is written.
    if (::fdatasync(fd_) != 0) return kErrorWriteFault;
    // Links the new clusters after the old tail or, for an empty file, makes the first new one the
    // file's first cluster; the last gets the end mark.
    uint32_t previous = chain.empty() ? 0 : chain.back();
    for (uint32_t n : fresh) {
      if (previous != 0) SetEntry(previous, n);
      previous = n;
    }
    SetEntry(previous, end_mark);
    if (chain.empty()) SetFirstCluster(slot.entry, fresh.front());
    // The hint moves past the last cluster taken, wrapping to 2 after the last cluster. Example:
    // with 100 clusters, taking cluster 101 sets it to 2.
    next_free_ = fresh.back() + 1 - 2 < cluster_count_ ? fresh.back() + 1 : 2;
  } else if (wanted < chain.size()) {
    // Frees the clusters past the wanted count and ends the chain at the new last one; shrinking
    // to 0 clears the first cluster so the entry points at nothing.
    for (size_t i = wanted; i < chain.size(); ++i) SetEntry(chain[i], 0);
    if (wanted == 0) {
      SetFirstCluster(slot.entry, 0);
    } else {
      SetEntry(chain[wanted - 1], end_mark);
    }
  }
  // When the cluster count does not change, the tables, size and time are still rewritten.
  if (ErrorCode e = WriteFats(); e != kOk) {
    fat_ = saved;
    next_free_ = saved_hint;
    WriteFats();
    return e;
  }
  // Size and write stamp go to the entry last, after the tables.
  Put32(slot.entry + 0x1C, static_cast<uint32_t>(size));
  Stamp(slot.entry, false);
  if (ErrorCode e = WriteSlot(slot); e != kOk) {
    fat_ = saved;
    next_free_ = saved_hint;
    WriteFats();
    return e;
  }
  return kOk;
}

ErrorCode FatRootFiles::ForEachPiece(
    std::string_view name, uint64_t offset, size_t size,
    const std::function<ErrorCode(uint64_t volume_offset, size_t done, size_t n)>& piece) const {
  Slot slot;
  if (ErrorCode e = Find(name, &slot); e != kOk) return e;
  // Only bytes inside the current size can be reached, so a file must be grown with Resize before
  // writing past its end.
  if (offset + size > U32(slot.entry + 0x1C)) return kErrorInvalidParameter;
  std::vector<uint32_t> chain;
  if (ErrorCode e = ChainOf(FirstCluster(slot.entry), &chain); e != kOk) return e;
  const uint64_t cluster_bytes = uint64_t{sectors_per_cluster_} * bytes_per_sector_;
  size_t done = 0;
  // Each piece ends at a cluster boundary or at the end of the request. Example: 4096-byte
  // clusters, offset 4000 and size 200 give (cluster 0 + 4000, done 0, 96), then (cluster 1 + 0,
  // done 96, 104).
  while (done < size) {
    const size_t index = static_cast<size_t>(offset / cluster_bytes);
    // A chain shorter than the size field claims is reported as invalid data.
    if (index >= chain.size()) return kErrorInvalidData;
    const uint64_t within = offset % cluster_bytes;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, cluster_bytes - within));
    if (ErrorCode e = piece(ClusterOffset(chain[index]) + within, done, n); e != kOk) return e;
    offset += n;
    done += n;
  }
  return kOk;
}

ErrorCode FatRootFiles::WriteAt(std::string_view name, uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // done is the piece's position in the caller's buffer, so each piece copies from p + done.
  return ForEachPiece(name, offset, size, [&](uint64_t at, size_t done, size_t n) {
    return WriteBytes(at, p + done, n);
  });
}

ErrorCode FatRootFiles::ReadAt(std::string_view name, uint64_t offset, void* data, size_t size) const {
  auto* p = static_cast<uint8_t*>(data);
  return ForEachPiece(name, offset, size, [&](uint64_t at, size_t done, size_t n) {
    return ReadBytes(at, p + done, n);
  });
}

ErrorCode FatRootFiles::Rename(std::string_view from, std::string_view to) {
  const std::string form = ShortNameForm(to);
  if (form.empty()) return kErrorInvalidName;
  Slot target;
  // A taken target name gives kErrorAlreadyExists and leaves the source unchanged.
  if (ErrorCode e = Find(to, &target); e != kErrorFileNotFound) return e == kOk ? kErrorAlreadyExists : e;
  Slot slot;
  if (ErrorCode e = Find(from, &slot); e != kOk) return e;
  std::memcpy(slot.entry, form.data(), 11);
  slot.entry[0x0C] = 0;  // no lower-case flags: the name is as written in capitals
  // A long name in front of the entry named the old name: it goes.
  for (uint64_t at = slot.offset; SameRootRun(at, at - 32);) {
    at -= 32;
    uint8_t e[32];
    // Stops at the first slot that is not a live long-name entry, at a failed read or at the start
    // of the run.
    if (ReadBytes(at, e, sizeof e) != kOk || e[0x0B] != kLongNameAttributes || e[0] == kDeletedMark) break;
    e[0] = kDeletedMark;
    if (ErrorCode w = WriteBytes(at, e, sizeof e); w != kOk) return w;
  }
  // The renamed entry is written back into its own slot after the long-name entries before it are
  // cleared.
  return WriteSlot(slot);
}

ErrorCode FatRootFiles::Remove(std::string_view name) {
  Slot slot;
  if (ErrorCode e = Find(name, &slot); e != kOk) return e;
  // Directories are refused, so only files lose their chain here.
  if ((slot.entry[0x0B] & kDirectory) != 0) return kErrorAccessDenied;
  std::vector<uint32_t> chain;
  // The chain is read before anything is written, so a broken chain leaves the file in place.
  if (ErrorCode e = ChainOf(FirstCluster(slot.entry), &chain); e != kOk) return e;
  slot.entry[0] = kDeletedMark;
  if (ErrorCode e = WriteSlot(slot); e != kOk) return e;
  for (uint64_t at = slot.offset; SameRootRun(at, at - 32);) {
    at -= 32;
    uint8_t e[32];
    if (ReadBytes(at, e, sizeof e) != kOk || e[0x0B] != kLongNameAttributes || e[0] == kDeletedMark) break;
    e[0] = kDeletedMark;
    if (ErrorCode w = WriteBytes(at, e, sizeof e); w != kOk) return w;
  }
  // Frees the chain in memory and writes it to every FAT copy; next_free_ is not moved.
  for (uint32_t n : chain) SetEntry(n, 0);
  return WriteFats();
}

ErrorCode FatRootFiles::Flush() { return ::fsync(fd_) == 0 ? kOk : kErrorWriteFault; }

}  // namespace win32
