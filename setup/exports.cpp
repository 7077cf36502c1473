// Placeholder bodies of the exports until each operation is built: every one reports failure.
#include "setup/wardsetup.h"

extern "C" {

int SetupDLL_GetInstallAndProtectStatus(void) { return 2; }
int SetupDLL_StopKorstat(void) { return 0; }
bool SetupDLL_RegistryAndFileMods(int) { return false; }
bool SetupDLL_UndoReg(int) { return false; }
int SetupDLL_DriveListDialog(const char*, const char*, int) { return -1; }
void SetupDLL_CreateNCLMSettingsFile(const char*, const char*) {}
void SetupDLL_Hotkey(int) {}
int SetupDLL_SecondaryHotkey(void) { return 0; }
int SetupDLL_NovellNotify(int) { return 0; }
int SetupDLL_ChangeAutoDaylightTimeInRegistry(void) { return 0; }
void SetupDLL_InstallKorstat_Dat(void) {}

}
