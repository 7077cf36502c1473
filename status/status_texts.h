// The texts KorStat shows, by the key of the text table (korstat.dat) and with KorStat's own
// built-in text for each. A consumer takes all of its texts from the table when the table is
// loaded and all of them from its built-ins otherwise (common/text_table.h).
//
// Consumers and when they look up:
//   GlobalTexts()    once at start-up: start-up failures, storage monitor, About and versions
//                    dialogs, the configure menu text, the administrator notices KorStat loads;
//   kMenuTexts       once when the main window is created: the tray menu;
//   kDialogTexts     each time an enable, disable or change-password dialog opens: those dialogs
//                    and the reboot prompt.
// Some keys belong to two consumers with different built-ins (NOCDRIVE: reads "Unable to gain
// access to 'C:' drive!" at start-up but "Sorry, Unable to gain access to 'C:' Drive!" in the
// dialogs); each consumer keeps its own.
#pragma once
#include <vector>

#include "common/text_table.h"

namespace korstat {

const std::vector<kor::BuiltInText>& GlobalTexts();
extern const std::vector<kor::BuiltInText> kMenuTexts;
extern const std::vector<kor::BuiltInText> kDialogTexts;

}  // namespace korstat
