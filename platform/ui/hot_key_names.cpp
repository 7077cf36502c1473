/*
 * Turns text such as "Ctrl+Shift+F10" into a modifier mask and a virtual-key code by splitting on
 * '+', reading each word before the last as a modifier and the last word as the key.
 */
#include "platform/ui/hot_key_names.h"

#include <cctype>

namespace ui {

namespace {

constexpr uint32_t kVirtualKeyF1 = 0x70;

// Used before both the modifier and the key comparisons, so any mix of case is accepted.
std::string Upper(std::string word) {
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

std::optional<uint32_t> KeyOf(const std::string& word) {
  if (word.size() == 1 && (std::isupper(static_cast<unsigned char>(word[0])) ||
                           std::isdigit(static_cast<unsigned char>(word[0])))) {
    // Letters are upper case by now, so "k" and "K" both give the code of 'K'.
    return static_cast<uint32_t>(word[0]);  // letters and digits are their own codes
  }
  // F keys are 'F' followed by one or two digits.
  if (word.size() < 2 || word.size() > 3 || word[0] != 'F') return std::nullopt;
  for (size_t i = 1; i < word.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return std::nullopt;
  }
  const int n = std::stoi(word.substr(1));
  if (n < 1 || n > 24) return std::nullopt;
  // F1 maps to 0x70 and each following F key to the next code: F10 gives 0x70 + 9 = 0x79.
  return kVirtualKeyF1 + static_cast<uint32_t>(n - 1);
}

}  // namespace

std::optional<HotKeyCombination> ParseHotKeyName(const std::string& text) {
  // Text longer than 64 characters is refused before any parsing.
  if (text.size() > 64) return std::nullopt;
  HotKeyCombination combination;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    const std::string word = Upper(text.substr(start, plus == std::string::npos ? std::string::npos
                                                                                : plus - start));
    if (plus == std::string::npos) {  // the key
      const std::optional<uint32_t> key = KeyOf(word);
      // A key with no modifier before it is refused; so are "Alt+" and unknown key words.
      if (!key || combination.modifiers == 0) return std::nullopt;
      combination.key = *key;
      return combination;
    }
    uint32_t bit = 0;
    if (word == "ALT") bit = 1;
    if (word == "CONTROL" || word == "CTRL") bit = 2;
    if (word == "SHIFT") bit = 4;
    if (word == "WINDOWS" || word == "WIN" || word == "SUPER") bit = 8;
    // Unknown words, including the empty word that "Alt++K" yields, and a repeated modifier such
    // as "Ctrl+Control" are refused. "ctrl+shift+f10" gives modifiers 2 | 4 = 6 and key 0x79.
    if (bit == 0 || (combination.modifiers & bit) != 0) return std::nullopt;
    combination.modifiers |= bit;
    start = plus + 1;
  }
}

}  // namespace ui
