/*
 * Converts between code page 1252 bytes and UTF-8 and folds case within the code page. Bytes below
 * 0x80 and from 0xA0 up stand for the character of the same number, and only 0x80..0x9F go through
 * the table, both ways. CharacterOf and ByteOf are therefore inverses over all 256 bytes. The
 * UTF-8 decoder accepts only one- to three-byte forms, and PasswordFromUtf8 reruns it one sequence
 * at a time to name the first character that fails.
 */
#include "platform/win32/windows_1252.h"

#include <cstdint>

namespace win32 {

namespace {

// The characters of 0x80..0x9F; the undefined places hold their own number.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

char32_t CharacterOf(unsigned char byte) {
  // The table is indexed by byte minus 0x80, so byte 0x85 reads entry 5.
  return (byte >= 0x80 && byte < 0xA0) ? kHighControls[byte - 0x80] : byte;
}

bool ByteOf(char32_t c, unsigned char* byte) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *byte = static_cast<unsigned char>(c);
    return true;
  }
  // A linear search over the 32 entries; a character found in none of them has no byte in the code
  // page.
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == c) {
      *byte = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Three bytes suffice because every value CharacterOf yields is below 0x10000.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char b : bytes) AppendUtf8(CharacterOf(static_cast<unsigned char>(b)), &out);
  return out;
}

bool Utf8ToWindows1252(std::string_view utf8, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    int extra = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      c = lead & 0x0F;
    } else {
      return false;  // four-byte forms lie outside the code page; stray bytes are malformed
    }
    // Example: a two-byte lead as the last byte (i = size - 1, extra = 1) makes i + extra equal
    // size, so the text counts as cut short.
    if (i + static_cast<size_t>(extra) >= utf8.size() && extra > 0) return false;  // cut short
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cont = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    // Overlong forms are malformed.
    if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800)) return false;
    unsigned char byte = 0;
    if (!ByteOf(c, &byte)) return false;
    out->push_back(static_cast<char>(byte));
    i += 1 + static_cast<size_t>(extra);
  }
  return true;
}

char UpperCase1252(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 0x20);
  // Bytes 0xE0..0xFE become 0xC0..0xDE, e.g. 0xE9 turns into 0xC9, with 0xF7 left unchanged.
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return static_cast<char>(b - 0x20);
  switch (b) {
    case 0x9A:
      return static_cast<char>(0x8A);
    case 0x9C:
      return static_cast<char>(0x8C);
    case 0x9E:
      return static_cast<char>(0x8E);
    case 0xFF:
      return static_cast<char>(0x9F);
    default:
      return c;
  }
}

bool EqualIgnoringCase1252(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperCase1252(a[i]) != UpperCase1252(b[i])) return false;
  }
  return true;
}

bool PasswordFromUtf8(std::string_view utf8, std::string* bytes, std::string* error) {
  if (Utf8ToWindows1252(utf8, bytes)) return true;
  // Name the first character that does not convert (one UTF-8 sequence at a time).
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // Four-byte leads get length 4 only so that the message shows the whole sequence; stray bytes
    // take length 1.
    const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                                                   : (lead & 0xF8) == 0xF0 ? 4 : 1;
    const std::string_view one = utf8.substr(i, length);
    std::string ignored;
    if (!Utf8ToWindows1252(one, &ignored)) {
      // A sequence that fails to convert yet has its full length and proper continuation bytes is
      // a real character outside the code page; anything else is malformed text.
      bool well_formed = one.size() == length && length > 1;
      for (size_t k = 1; k < one.size(); ++k) {
        if ((static_cast<unsigned char>(one[k]) & 0xC0) != 0x80) well_formed = false;
      }
      *error = well_formed ? "the password holds '" + std::string(one) +
                                 "', which code page 1252 lacks (the driver keeps passwords in it)"
                           : "the password is not UTF-8 text";
      return false;
    }
    i += length;
  }
  *error = "the password is not UTF-8 text";
  return false;
}

}  // namespace win32
