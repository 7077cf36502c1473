/*
 * Loads a bounded blob of key and quoted-text lines and answers lookups by scanning it. FromFile
 * reads at most one byte past kMaxTextTableBytes and hands the bytes to FromBytes, which refuses
 * empty or oversized input and keeps content up to the first zero byte. Find takes the key's first
 * occurrence and returns the text between the next pair of quotes, unless a line break comes
 * first; Lookup turns a miss into "ERROR". ConsumerTexts resolves a list of keys once, from the
 * table when it loaded and from built-in texts otherwise.
 */
#include "common/text_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kor {

namespace {

bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

TextTable TextTable::FromBytes(std::string_view bytes_read) {
  TextTable table;
  // Empty or oversized input leaves loaded_ false. A zero byte at index 0 still loads, with empty
  // content.
  if (bytes_read.empty() || bytes_read.size() > kMaxTextTableBytes) return table;
  // With no zero byte this is npos, and substr(0, npos) keeps everything.
  const size_t zero = bytes_read.find('\0');
  table.content_ = std::string(bytes_read.substr(0, zero));
  table.loaded_ = true;
  return table;
}

TextTable TextTable::FromFile(const std::string& host_path) {
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return TextTable();
  // One byte more than the bound tells an oversized file from one of exactly the bound.
  std::string bytes(kMaxTextTableBytes + 1, '\0');
  size_t got = 0;
  bool failed = false;
  // read may return fewer bytes than asked, so the loop runs until the buffer is full or read
  // returns 0. An interrupted read is retried.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A read error drops any partial data, as happens when the path is a directory.
  if (failed) return TextTable();
  // If got reached kMaxTextTableBytes + 1 the file exceeds the bound, and FromBytes refuses it.
  return FromBytes(std::string_view(bytes.data(), got));
}

std::optional<std::string> TextTable::Find(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  // The match can be anywhere, not only at a line start, so "VERSIONS:" is found inside
  // "MENUVERSIONS:".
  const size_t at = content_.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at;
  while (i < content_.size() && content_[i] != '"' && !IsLineBreak(content_[i])) ++i;
  // Reaching the end, or a line break, before any quote means the key's line has no opening quote.
  if (i == content_.size() || IsLineBreak(content_[i])) return std::nullopt;
  const size_t start = i + 1;
  size_t end = start;
  while (end < content_.size() && content_[end] != '"' && !IsLineBreak(content_[end])) ++end;
  // A break before the closing quote is a miss. Running off the end instead returns the rest:
  // OKTEXT: "runs to the end gives "runs to the end".
  if (end < content_.size() && IsLineBreak(content_[end])) return std::nullopt;
  return content_.substr(start, end - start);
}

std::string TextTable::Lookup(std::string_view key) const {
  return Find(key).value_or("ERROR");
}

ConsumerTexts::ConsumerTexts(const TextTable& table, const std::vector<BuiltInText>& texts)
    : missing_(table.loaded() ? "ERROR" : "") {
  texts_.reserve(texts.size());
  for (const BuiltInText& t : texts) {
    // Each key is looked up once here; Get never touches the table again.
    texts_.emplace_back(t.key, table.loaded() ? table.Lookup(t.key) : std::string(t.text));
  }
}

const std::string& ConsumerTexts::Get(std::string_view key) const {
  // Linear search in list order; if a key appears twice, its first entry wins.
  for (const auto& [k, text] : texts_) {
    if (k == key) return text;
  }
  return missing_;
}

const std::vector<const char*> kTextTableKeys = {
    // Start-up, storage monitor and About dialog.
    "NOCDRIVE:", "NOCDRIVEHDR:", "NODRIVER:", "NODRIVERHDR:", "SPACEAT100:", "SPACEAT100HDR:",
    "SPACEAT50:", "SPACEAT50HDR:", "SPACEAT25:", "SPACEAT25HDR:", "SPACEAT10A:", "SPACEAT10B:",
    "SPACEAT10HDR:", "NEXTBOOTERROR:", "NEXTBOOTERRORHDR:", "STORSPACEERROR:",
    "STORSPACEERRORHDR:", "ABOUTHDR:", "STORAGEFILEREMAIN:", "DISABLED:", "FILEVERHDR:",
    "VERSIONS:",
    // Tray menu.
    "MENUENABLE:", "MENUDISABLE:", "MENUCHANGE:", "MENUABOUT:", "MENUVERSIONS:", "CONFIGUREMENU:",
    // Protection dialogs and the reboot prompt.
    "ENABLEPROTHDR:", "ENABLEBUTTON:", "USEROPTION:", "SUCCESSE:", "SUCCESSEHDR:", "ENABLEERROR:",
    "DISABLEPROTHDR:", "DISABLEBUTTON:", "ENTERPASS:", "SUCCESSD:", "SUCCESSDHDR:", "WRONGPASS:",
    "DISABLEERROR:", "DRIVERERROR:", "REBOOTNOW:", "REBOOTNOWHDR:", "CHANGEPASSHDR:",
    "OLDPASSTEXT:", "NEWPASSTEXT:", "VERIFYTEXT:", "PASSCHANGE:", "PASSCHANGEHDR:", "PASSWRONG:",
    "PASSWRONGHDR:", "NEWPASSBAD:", "NEWPASSBADHDR:", "PASSLIMIT:", "PASSLIMITHDR:", "PASSLENGTH:",
    "PASSLENGTH2:", "PASSLENGTHHDR:", "PASSERROR:", "PASSERRORHDR:", "SAMEPASS:", "SAMEPASSHDR:",
    "PASSNOMATCH:", "PASSNOMATCHHDR:", "CANCELBUTTON:", "OKTEXT:", "REBOOTQUESTION:",
    "REBOOTNOWBUTTON:", "REBOOTLATERBUTTON:", "REBOOTDLGTITLE:",
    // Administrator notices.
    "ADMINSHUTDOWNHDR:", "ADMINSHUTDOWN:", "ADMINREBOOTHDR:", "ADMINREBOOT:", "SECONDSSTR:",
    "ADMINCANCEL:", "ADMINCANCELHDR:", "DELSTOREFILE:"};

const std::vector<BuiltInText> kTextTableOwnBuiltIns = {
    {"SPACEAT50:",
     "WARNING: Temporary storage has less than 50 Mb remaining.  Consider rebooting this "
     "computer soon!"},
    {"SPACEAT50HDR:", "Less Than 50 Mb"},
    {"SPACEAT25:",
     "WARNING: Temporary storage has less than 25 Mb remaining, consider rebooting this "
     "computer soon."},
    {"SPACEAT25HDR:", "Less Than 25 Mb"},
    {"NEXTBOOTERROR:", "Error getting next boot status from driver."},
    {"NEXTBOOTERRORHDR:", "Next Status Error"},
    {"OKTEXT:", "OK"},
    {"ADMINREBOOTHDR:", "Administrator Forced Reboot"},
    {"ADMINREBOOT:",
     "The Network Administrator is rebooting this machine.\tSave your work immediately and "
     "logoff or you will lose all of your current work.   Thank You.   \n Time remaining: "},
    {"SECONDSSTR:", "Seconds"},
    {"ADMINCANCEL:", "The Network Administrator has cancelled the reboot process."},
    {"ADMINCANCELHDR:", "Reboot Cancelled"},
};

}  // namespace kor
