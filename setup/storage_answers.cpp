/*
 * Parses and writes the semicolon-separated LETTER=SIZE list of storage answers; the written text
 * lists the letters in ascending order, since std::map keeps them sorted.
 */
#include "setup/storage_answers.h"

#include <cctype>

namespace setup {

std::optional<std::map<char, int64_t>> ParseStorageAnswers(const std::string& text,
                                                           std::string* error) {
  std::map<char, int64_t> answers;
  size_t at = 0;
  // The <= lets the loop reach the item after the last semicolon. For "C=1;", the item "C=1" is
  // read, then an empty item ending at the text's end stops the loop. Empty items in the middle,
  // as in "C=1;;D=2", are skipped. An empty text gives an empty map.
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    at = end + 1;
    if (item.empty()) {
      if (end == text.size()) break;
      continue;
    }
    const size_t eq = item.find('=');
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
    // The '=' must be the second character, so "CC=4", "=4" and "C" fail. The letter is
    // upper-cased first, so "c=400" is stored under 'C'.
    if (eq != 1 || letter < 'A' || letter > 'Z') {
      *error = "'" + item + "' is not LETTER=SIZE";
      return std::nullopt;
    }
    if (answers.count(letter) != 0) {
      *error = std::string(1, letter) + ": is named twice";
      return std::nullopt;
    }
    const std::string size = item.substr(2);
    if (size == "preset") {
      answers[letter] = kPresetSize;
      continue;
    }
    // Ten digits at most keep stoll from overflowing. The limit is inclusive, so "2147483648"
    // passes and "2147483649" fails. A sign fails the digit check, so only "preset" yields
    // kPresetSize.
    if (size.empty() || size.size() > 10 ||
        size.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(size) > kMaxAnsweredMegabytes) {
      *error = "the size of " + std::string(1, letter) + ": ('" + size +
               "') must be whole megabytes (0 for none) or 'preset'";
      return std::nullopt;
    }
    answers[letter] = std::stoll(size);
  }
  return answers;
}

std::string StorageAnswersText(const std::map<char, int64_t>& answers) {
  std::string text;
  for (const auto& [letter, size] : answers) {
    if (!text.empty()) text += ';';
    // kPresetSize is written as "preset", the word the parser turns back into it.
    text += std::string(1, letter) + "=" + (size == kPresetSize ? "preset" : std::to_string(size));
  }
  return text;
}

}  // namespace setup
