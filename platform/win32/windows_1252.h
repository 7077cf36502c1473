// The single-byte code page of the machine's programs (Windows-1252) and UTF-8, the host's.
//
// Every byte has a character: 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which the code page leaves
// undefined, stand for the control characters of the same number, as the platform maps them, so
// a conversion there and back keeps every byte. Characters outside the code page are refused,
// never replaced by '?'.
#pragma once
#include <string>
#include <string_view>

namespace win32 {

// The UTF-8 text of `bytes` (code page 1252).
std::string Windows1252ToUtf8(std::string_view bytes);

// The code page 1252 bytes of `utf8`; false (and *out unspecified) when `utf8` is malformed or
// holds a character outside the code page.
bool Utf8ToWindows1252(std::string_view utf8, std::string* out);

// A password as a person typed it on this host (UTF-8) in the one encoding every program of the
// machine sends the driver: code page 1252, so a password set with one program (the command line,
// the manager, the installer, KorStat) is the same bytes when typed in another. False with *error
// ("the password holds 'X', which code page 1252 lacks") when a character is outside the code
// page or the text is not UTF-8.
bool PasswordFromUtf8(std::string_view utf8, std::string* bytes, std::string* error);

// The upper-case form of one code page 1252 character (letters of the code page, ASCII and
// accented alike; everything else unchanged), for comparisons without regard to case.
char UpperCase1252(char c);

// Equal without regard to case in code page 1252.
bool EqualIgnoringCase1252(std::string_view a, std::string_view b);

}  // namespace win32
