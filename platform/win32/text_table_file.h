// The text table file of a machine's program: korstat.dat in the product folder, read whole
// through the machine's Windows paths while held without sharing (common/text_table.h gives the
// format and the lookup).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text_table.h"
#include "platform/win32/windows_paths.h"

namespace win32 {

// The product folder: the first three characters of the Windows directory (its drive root) and
// "Program Files\Korvane Technologies\".
std::string ProductFolder(std::string_view windows_directory);

// Opens `windows_path` (existing only, sharing nothing, with `access`: kAccessRead, or read and
// write as the service opens it) and reads at most one byte more than the table's bound. Not
// loaded when the file cannot be opened (missing, held by another program), is empty or too
// large, or the read fails.
kor::TextTable LoadTextTableFile(const WindowsPaths& paths, std::string_view windows_path,
                                 uint32_t access);

}  // namespace win32
