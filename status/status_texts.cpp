/*
 * Holds the built-in texts of KorStat's three text consumers, each a list of key and text pairs.
 * The start-up list is joined with the text table's own built-ins into one list, which GlobalTexts
 * builds on first use; the menu and dialog lists are fixed. Each key is a table key and ends in a
 * colon.
 */
#include "status/status_texts.h"

namespace korstat {

namespace {

// KorStat's own start-up texts; the storage warnings and administrator notices it shares with the
// service are the table's own built-ins (common/text_table.h), added by GlobalTexts().
const std::vector<kor::BuiltInText> kStartupTexts = {
    {"NOCDRIVE:", "Unable to gain access to 'C:' drive!"},
    {"NOCDRIVEHDR:", "No Access Error"},
    {"NODRIVER:", "The drive protection driver is not loaded!"},
    {"NODRIVERHDR:", "No Driver Present"},
    {"SPACEAT100:", "Temporary storage has less than 100 Mb remaining."},
    {"SPACEAT100HDR:", "Less Than 100 Mb"},
    {"SPACEAT10A:", "WARNING: Temporary storage only has"},
    {"SPACEAT10B:",
     "Mb remaining, save your work to another drive and reboot this computer soon!"},
    {"SPACEAT10HDR:", "Less Than 50 Mb"},
    {"STORSPACEERROR:", "Error getting remaing storage space from driver."},
    {"STORSPACEERRORHDR:", "Storage Space Error"},
    {"ABOUTHDR:", "About Korstat"},
    {"STORAGEFILEREMAIN:", "Storage space remaining:"},
    {"DISABLED:", "Disabled"},
    {"FILEVERHDR:", "File Versions"},
    {"VERSIONS:", "\nFile versions for "},
    {"CONFIGUREMENU:", "Configure"},
};

}  // namespace

// The storage monitor joins SPACEAT10A and SPACEAT10B around the free space, as in "WARNING:
// Temporary storage only has 42 Mb remaining, save your work...", and the captions match its
// limits of 100 and 50 MB.
const std::vector<kor::BuiltInText>& GlobalTexts() {
  // A function-local static is built once, on the first call, and C++ makes that first
  // initialization thread-safe; later calls return the same vector.
  static const std::vector<kor::BuiltInText> texts = [] {
    std::vector<kor::BuiltInText> all = kStartupTexts;
    // KorStat's start-up texts come first and the table's shared built-ins follow, so start-up
    // reaches both sets through one list.
    all.insert(all.end(), kor::kTextTableOwnBuiltIns.begin(), kor::kTextTableOwnBuiltIns.end());
    return all;
  }();
  return texts;
}

const std::vector<kor::BuiltInText> kMenuTexts = {
    {"MENUENABLE:", "Enable Ravelin(R)"},
    {"MENUDISABLE:", "Disable Ravelin(R)"},
    {"MENUCHANGE:", "Change Password"},
    {"MENUABOUT:", "About Korstat"},
    {"MENUVERSIONS:", "File Versions"},
};

// Some texts are parts of one message: the change-password dialog puts kMinimumPasswordLength
// between PASSLENGTH and PASSLENGTH2, giving "Sorry, Password must be at least 6 characters long!
// Do you wish to try again?". The texts that end in "Do you wish to try again?" go with question
// boxes; in the tests a yes keeps the dialog open and a no closes it.
const std::vector<kor::BuiltInText> kDialogTexts = {
    {"ENABLEPROTHDR:", "Enable Protection"},
    {"ENABLEBUTTON:", "Enable"},
    {"USEROPTION:",
     "The system is currently not protected.\n\nPress the button below to enable protection."},
    {"SUCCESSE:",
     "Operation Successful!  Please re-boot to Enable Protection. Press <YES> to re-boot now, "
     "or <NO> to re-boot later."},
    {"SUCCESSEHDR:", "Protection Enabled"},
    {"ENABLEERROR:", "Sorry, Enable Protection Error has occurred!"},
    {"DISABLEPROTHDR:", "Disable Protection"},
    {"DISABLEBUTTON:", "Disable"},
    {"ENTERPASS:",
     "The system is currently protected.\n\nEnter your password to disable protection.\n"},
    {"SUCCESSD:",
     "Operation Successful!  Please re-boot to Disable Protection. Press <YES> to re-boot now, "
     "or <NO> to re-boot later."},
    {"SUCCESSDHDR:", "Protection Disabled"},
    {"WRONGPASS:", "Sorry, Password Incorrect!  Do you wish to try again?"},
    {"DISABLEERROR:", "Sorry, Disable Protection Error has occurred!"},
    {"DRIVERERROR:", "Driver Error"},
    {"REBOOTNOW:", "Are you sure?  <YES> to re-boot, <NO> to cancel."},
    {"REBOOTNOWHDR:", "Make Sure"},
    {"NOCDRIVE:", "Sorry, Unable to gain access to 'C:' Drive!"},
    {"NOCDRIVEHDR:", "No Access"},
    {"NODRIVER:", "Sorry, Drive Protection driver not loaded!"},
    {"NODRIVERHDR:", "No Driver Present"},
    {"CHANGEPASSHDR:", "Change Password"},
    {"OLDPASSTEXT:", "Enter current password :"},
    {"NEWPASSTEXT:", "Enter new password :"},
    {"VERIFYTEXT:", "Confirm new password :"},
    {"PASSCHANGE:", "Password has been successfully changed!"},
    {"PASSCHANGEHDR:", "Password Changed"},
    {"PASSWRONG:", "Sorry, Old Password Incorrect!  Do you wish to try again?"},
    {"PASSWRONGHDR:", "Wrong Password"},
    {"NEWPASSBAD:", "Sorry, New Password Invalid!  Do you wish to try again?"},
    {"NEWPASSBADHDR:", "Password Invalid"},
    {"PASSLIMIT:", "Sorry, Incorrect password entered too many times!"},
    {"PASSLIMITHDR:", "Exceeded Password Limit"},
    {"PASSLENGTH:", "Sorry, Password must be at least "},
    {"PASSLENGTH2:", " characters long!  Do you wish to try again?"},
    {"PASSLENGTHHDR:", "Password Length"},
    {"PASSERROR:", "Sorry, Password Change Error has occurred!"},
    {"PASSERRORHDR:", "Unknown Error"},
    {"SAMEPASS:", "New Password cannot be the same as the Old Password!"},
    {"SAMEPASSHDR:", "Same Password"},
    {"PASSNOMATCH:", "New Password and Verify Password DO NOT MATCH!"},
    {"PASSNOMATCHHDR:", "Password Mis-Match"},
    {"CANCELBUTTON:", "Cancel"},
    {"REBOOTQUESTION:",
     "A reboot is needed for the change to take effect.\n\nWhen would you like to reboot?"},
    {"REBOOTNOWBUTTON:", "Reboot now"},
    {"REBOOTLATERBUTTON:", "Reboot later"},
    {"REBOOTDLGTITLE:", "Operation Successful"},
};

}  // namespace korstat
