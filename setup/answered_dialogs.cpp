/*
 * Answers the storage dialogs from a fixed map instead of asking a person: each drive letter maps
 * to a size in MB or kPresetSize, alongside a fixed password. ChooseDrives picks the listed drives
 * with a nonzero answer and cancels when an answer names an unlisted letter or nothing is picked.
 * ChooseSize prints the dialog's figures and puts the answer through AcceptSizeText. Progress is
 * printed to standard error once per tenth. The environment helper parses the variable into such a
 * map.
 */
#include "setup/answered_dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace setup {
namespace {

class AnsweredStorageDialogs : public StorageDialogs {
 public:
  AnsweredStorageDialogs(std::map<char, int64_t> answers, std::string password)
      : answers_(std::move(answers)), password_(std::move(password)) {}

  std::optional<std::vector<size_t>> ChooseDrives(const std::vector<std::string>& names,
                                                  bool) override {
    // Names are "Drive C:\  ...": the letter is the seventh character.
    std::vector<size_t> chosen;
    std::map<char, bool> listed;
    for (size_t i = 0; i < names.size(); ++i) {
      // Names too short to hold a letter at that position are skipped.
      if (names[i].size() < 7) continue;
      const char letter = names[i][6];
      listed[letter] = true;
      const auto it = answers_.find(letter);
      // A zero answer names the drive without choosing it, so it passes the check below but gets
      // no storage file.
      if (it != answers_.end() && it->second != 0) chosen.push_back(i);
    }
    std::string list;
    for (const auto& [letter, unused] : listed) list += std::string(list.empty() ? "" : ", ") + letter + ":";
    std::fprintf(stderr, "storage files: the drive list: %s\n", list.empty() ? "none" : list.c_str());
    // Every answered letter must be listed, zero answers included; one stray letter cancels
    // everything.
    for (const auto& [letter, size] : answers_) {
      if (listed.count(letter) == 0) {
        std::fprintf(stderr, "storage files: %c: is no fixed drive of the machine (it has%s)\n",
                     letter, ListedText(listed).c_str());
        return std::nullopt;
      }
    }
    if (chosen.empty()) {
      std::fprintf(stderr, "storage files: no drive is to get a storage file\n");
      return std::nullopt;
    }
    return chosen;
  }

  std::optional<int64_t> ChooseSize(const SizeDialogFacts& facts) override {
    const auto it = answers_.find(facts.letter);
    // A letter with no answer cancels this size dialog.
    if (it == answers_.end()) return std::nullopt;
    // What the size dialog shows (hundredths of a megabyte).
    std::fprintf(stderr,
                 "storage files: %c: %lld MB, %lld MB free, storage file now %lld MB, preset %lld MB\n",
                 facts.letter, static_cast<long long>(facts.capacity / 100),
                 static_cast<long long>(facts.available / 100),
                 static_cast<long long>(facts.current / 100),
                 static_cast<long long>(facts.preset / 100));
    // The preset is taken without the check below.
    if (it->second == kPresetSize) return facts.preset;
    // The size dialog's own check, on the text a person would have typed.
    const auto accepted = AcceptSizeText(std::to_string(it->second), facts.windows_drive);
    if (!accepted) {
      std::fprintf(stderr, "storage files: %lld MB refused for %c:\n",
                   static_cast<long long>(it->second), facts.letter);
    }
    return accepted;
  }

  std::optional<std::string> AskPassword() override { return password_; }

  // Resetting lets the first progress report after ShowWait be printed.
  void ShowWait() override { last_tenth_ = -1; }
  void ShowProgress(int percent) override {
    // Tenths group as percent/10: 0 to 9 give 0 and 95 gives 9, while 100 gives 10, so completion
    // is printed separately.
    if (percent / 10 == last_tenth_) return;
    last_tenth_ = percent / 10;
    std::fprintf(stderr, "storage files: %d%%\n", percent);
  }
  void CloseWait() override {}
  bool OnScreen() const override { return false; }

 private:
  static std::string ListedText(const std::map<char, bool>& listed) {
    std::string text;
    for (const auto& [letter, unused] : listed) text += std::string(" ") + letter + ":";
    return text.empty() ? " none" : text;
  }

  std::map<char, int64_t> answers_;
  std::string password_;
  int last_tenth_ = -1;
};

}  // namespace

std::unique_ptr<StorageDialogs> MakeAnsweredStorageDialogs(std::map<char, int64_t> answers,
                                                           std::string password) {
  return std::make_unique<AnsweredStorageDialogs>(std::move(answers), std::move(password));
}

std::unique_ptr<StorageDialogs> AnsweredStorageDialogsFromEnvironment(const char* password,
                                                                      std::string* error) {
  const char* text = std::getenv(kStorageAnswersVariable);
  if (text == nullptr) {
    *error = "not set";
    return nullptr;
  }
  auto answers = ParseStorageAnswers(text, error);
  if (!answers) return nullptr;
  return MakeAnsweredStorageDialogs(
      std::move(*answers), password == nullptr ? "" : std::string(password, ::strnlen(password, 256)));
}

}  // namespace setup
