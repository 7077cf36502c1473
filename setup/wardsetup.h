// The setup library's exported operations: eleven plain C functions, loaded by an installer
// (`korvane install` / `korvane uninstall`) and linked by the status program, which opens the
// drive-list dialog through SetupDLL_DriveListDialog. Texts are zero-terminated byte strings in
// the machine's code page; the edition argument is non-zero for the first edition ("Ravelin") and
// zero for the second ("Korvane Guard"). No exception leaves any of them. The library keeps no
// state between calls beyond what it writes to the machine's registry and disks; the machine is
// the one named by $KORVANE_MACHINE.
#pragma once

#if defined(KORVANE_BUILDING_WARDSETUP)
#define WARDSETUP_EXPORT __attribute__((visibility("default")))
#else
#define WARDSETUP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

WARDSETUP_EXPORT int SetupDLL_GetInstallAndProtectStatus(void);
WARDSETUP_EXPORT int SetupDLL_StopKorstat(void);
WARDSETUP_EXPORT bool SetupDLL_RegistryAndFileMods(int edition);
WARDSETUP_EXPORT bool SetupDLL_UndoReg(int edition);
WARDSETUP_EXPORT int SetupDLL_DriveListDialog(const char* text1, const char* text2, int flags);
WARDSETUP_EXPORT void SetupDLL_CreateNCLMSettingsFile(const char* server, const char* port);
WARDSETUP_EXPORT void SetupDLL_Hotkey(int mode);
WARDSETUP_EXPORT int SetupDLL_SecondaryHotkey(void);
WARDSETUP_EXPORT int SetupDLL_NovellNotify(int install);
WARDSETUP_EXPORT int SetupDLL_ChangeAutoDaylightTimeInRegistry(void);
WARDSETUP_EXPORT void SetupDLL_InstallKorstat_Dat(void);

#ifdef __cplusplus
}
#endif
