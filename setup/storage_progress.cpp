/*
 * Prints storage-file progress to a stdio stream. Begin resets the counts and the clock for one
 * drive. Update stores the latest counts and, on a terminal, redraws one line with a bar, MiB and
 * rate. End prints the closing line using the clock from Begin and the total from the last Update,
 * so each drive needs Begin before its Updates and End.
 */
#include "setup/storage_progress.h"

#include <unistd.h>

#include <string>

namespace setup {
namespace {

constexpr int kBarWidth = 30;
constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

StorageProgress::StorageProgress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

// isatty returns 1 only when standard error is a terminal.
StorageProgress::StorageProgress() : StorageProgress(stderr, ::isatty(STDERR_FILENO) == 1) {}

double StorageProgress::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

void StorageProgress::Begin(char letter) {
  letter_ = letter;
  done_ = total_ = 0;
  began_ = std::chrono::steady_clock::now();
}

void StorageProgress::Update(uint64_t done, uint64_t total) {
  done_ = done;
  total_ = total;
  // Off a terminal, or while the total is still 0, only the counts are kept; this also avoids
  // dividing by zero below.
  if (!terminal_ || total == 0) return;
  // Example: 150 of 600 bytes gives 30 × 0.25 = 7.5, so 7 '#' characters, padded with '.' to 30.
  // The resize also cuts a longer bar back to 30.
  const int filled = static_cast<int>(static_cast<double>(kBarWidth) * static_cast<double>(done) /
                                      static_cast<double>(total));
  const double seconds = Seconds();
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  // "\r" returns to the line's start, and "\033[K" erases what a longer earlier line left behind.
  std::fprintf(out_, "\rstorage file %c: [%s] %.0f of %.0f MiB, %.1f MiB/s\033[K", letter_,
               bar.c_str(), static_cast<double>(done) / kMiB, static_cast<double>(total) / kMiB,
               seconds > 0 ? static_cast<double>(done) / kMiB / seconds : 0.0);
  std::fflush(out_);
}

void StorageProgress::End(bool ok) {
  const double seconds = Seconds();
  // On a terminal the bar's line is taken back first (carriage return, erase to its end).
  if (terminal_) std::fputs("\r\033[K", out_);
  if (!ok) {
    std::fprintf(out_, "storage file %c: failed\n", letter_);
  } else {
    // The MiB shown is the last total Update reported, not done_; it is 0 when Update was never
    // called.
    std::fprintf(out_, "storage file %c: %.0f MiB written in %.1f s\n", letter_,
                 static_cast<double>(total_) / kMiB, seconds);
  }
  std::fflush(out_);
}

}  // namespace setup
