// The storage answers: an installation's choice of drives and storage sizes without a desktop,
// as the text the installer command puts in $KORVANE_STORAGE_ANSWERS and the library's answered
// dialogs (setup/answered_dialogs.h) read.
//
// "C=400;D=0;E=preset": one letter per drive, a size in whole megabytes, 0 for no storage file on
// that drive, or "preset" for the size dialog's own.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace setup {

constexpr const char* kStorageAnswersVariable = "KORVANE_STORAGE_ANSWERS";
// The size answer that takes the size dialog's preset.
constexpr int64_t kPresetSize = -1;
constexpr int64_t kMaxAnsweredMegabytes = int64_t{1} << 31;

// Letter (upper case) -> megabytes, 0 or kPresetSize. Nothing, with *error, for a text that is
// not such a list (a letter outside A-Z or named twice, a size that is no number up to 2^31).
std::optional<std::map<char, int64_t>> ParseStorageAnswers(const std::string& text,
                                                           std::string* error);
// The text ParseStorageAnswers reads back to `answers`.
std::string StorageAnswersText(const std::map<char, int64_t>& answers);

}  // namespace setup
