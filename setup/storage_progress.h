// What an installation without windows shows while it writes storage files: on a terminal a bar
// per drive that is redrawn in place (the drive, MiB written of those to write, the rate), otherwise
// only a line per drive once it is done, so that a log holds no bar. Lines go to `out` (standard
// error by default).
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace setup {

class StorageProgress {
 public:
  // `terminal`: whether `out` is a terminal (the bar is drawn) or a file or pipe.
  StorageProgress(std::FILE* out, bool terminal);
  // For standard error, a terminal when it is one.
  StorageProgress();

  // The file of drive `letter` begins (sizes in bytes).
  void Begin(char letter);
  void Update(uint64_t done, uint64_t total);
  // Ends the drive's line: the bytes written and the time, or that it failed.
  void End(bool ok);

 private:
  double Seconds() const;

  std::FILE* out_;
  bool terminal_;
  char letter_ = 'C';
  uint64_t done_ = 0, total_ = 0;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace setup
