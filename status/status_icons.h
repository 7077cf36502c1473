// KorStat's four icons, drawn by the program: a shield, open and grey-red while not protected,
// closed with a check mark while protected; the second edition's in blue tones.
//
//   129 not protected, first edition     133 protected, first edition
//   144 not protected, second edition    145 protected, second edition
#pragma once
#include <QIcon>
#include <string>

namespace korstat {

constexpr int kIconNotProtected = 129;
constexpr int kIconProtected = 133;
constexpr int kIconNotProtectedSecond = 144;
constexpr int kIconProtectedSecond = 145;

// The icon of `state` for the edition, and its fixed tooltip.
int StateIcon(bool protected_now, bool second_edition);
std::string StateTooltip(bool protected_now, bool second_edition);

// The image of an icon number above (a null icon for any other number).
QIcon DrawIcon(int icon_id);

}  // namespace korstat
