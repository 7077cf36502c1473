// The setup library (libwardsetup.so) loaded as an installer loads it: dlopen, then each of the
// eleven SetupDLL_ operations resolved by name. The library finds its machine in
// $KORVANE_MACHINE, which Load sets.
#pragma once
#include <string>

namespace cli {

struct SetupLibrary {
  void* handle = nullptr;
  int (*GetInstallAndProtectStatus)() = nullptr;
  int (*StopKorstat)() = nullptr;
  bool (*RegistryAndFileMods)(int) = nullptr;
  bool (*UndoReg)(int) = nullptr;
  int (*DriveListDialog)(const char*, const char*, int) = nullptr;
  void (*CreateNCLMSettingsFile)(const char*, const char*) = nullptr;
  void (*Hotkey)(int) = nullptr;
  int (*SecondaryHotkey)() = nullptr;
  int (*NovellNotify)(int) = nullptr;
  int (*ChangeAutoDaylightTimeInRegistry)() = nullptr;
  void (*InstallKorstat_Dat)() = nullptr;
};

// The library's path: `option` when given, else $KORVANE_SETUP_LIBRARY, else
// ../lib/libwardsetup.so beside this program (build/lib), else the name for the loader's search.
std::string SetupLibraryPath(const std::string& option);

// Loads the library for the machine in `machine_directory`. False with *error naming the file or
// the missing operation.
bool LoadSetupLibrary(const std::string& path, const std::string& machine_directory,
                      SetupLibrary* library, std::string* error);

}  // namespace cli
