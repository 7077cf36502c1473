// The storage dialogs answered without a desktop: an installation's choice of drives and sizes,
// given on its command line, passed to the library in $KORVANE_STORAGE_ANSWERS and taken by the
// drive-list export in place of the windows.
//
// The answers (setup/storage_answers.h) name the drives to get a storage file and their sizes;
// drives not named get none. Each size passes the size dialog's own check (the
// Windows drive takes 350 MB or more, with that dialog's box); a refused size, or a letter that is
// no fixed drive of the machine, cancels the whole sequence with a message on standard error, so
// that nothing is changed. The wait window becomes a line per tenth of the work.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "setup/setup_dialogs.h"
#include "setup/storage_answers.h"

namespace setup {

// The dialogs that give `answers`; `password` is what the password dialog answers.
std::unique_ptr<StorageDialogs> MakeAnsweredStorageDialogs(std::map<char, int64_t> answers,
                                                           std::string password);

// The dialogs that give the answers of $KORVANE_STORAGE_ANSWERS, with `password` (null counts as
// empty; at most 256 bytes taken) for the password dialog; nullptr with *error when the variable
// is missing or is no list of answers.
std::unique_ptr<StorageDialogs> AnsweredStorageDialogsFromEnvironment(const char* password,
                                                                      std::string* error);

}  // namespace setup
