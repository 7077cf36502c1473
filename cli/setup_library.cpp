/*
 * Chooses where the setup library lives and loads it, filling a SetupLibrary with its handle and
 * one function pointer per SetupDLL_ name. SetupLibraryPath falls through four sources in order,
 * and its answer is meant to be the path given to LoadSetupLibrary. LoadSetupLibrary puts the
 * machine folder into $KORVANE_MACHINE before dlopen, so the variable is already set while the
 * library loads.
 */
#include "cli/setup_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

namespace cli {

std::string SetupLibraryPath(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("KORVANE_SETUP_LIBRARY"); env != nullptr && *env != 0) return env;
  std::error_code ec;
  // /proc/self/exe is Linux's link to the running program. The error_code overload reports failure
  // in ec instead of throwing, and on failure the search falls through to the bare name.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // The program's folder's parent: /opt/k/bin/korvane gives /opt/k/lib/libwardsetup.so.
    const auto beside = self.parent_path().parent_path() / "lib" / "libwardsetup.so";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  // A name without a slash makes dlopen search the loader's usual directories.
  return "libwardsetup.so";
}

bool LoadSetupLibrary(const std::string& path, const std::string& machine_directory,
                      SetupLibrary* lib, std::string* error) {
  ::setenv("KORVANE_MACHINE", machine_directory.c_str(), 1);
  // RTLD_NOW binds every undefined symbol now, so an unresolved dependency fails here rather than
  // at a later call; RTLD_LOCAL keeps the library's symbols out of later loads.
  lib->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    const char* why = ::dlerror();
    *error = "cannot load the setup library " + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  bool ok = true;
  // Every name is still tried after a miss, but *error keeps only the first missing one. The cast
  // turns the void* into the slot's own function-pointer type.
  auto resolve = [&](const char* name, auto** slot) {
    void* symbol = ::dlsym(lib->handle, name);
    if (symbol == nullptr) {
      if (ok) *error = std::string("the setup library ") + path + " has no " + name;
      ok = false;
      return;
    }
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(symbol);
  };
  resolve("SetupDLL_GetInstallAndProtectStatus", &lib->GetInstallAndProtectStatus);
  resolve("SetupDLL_StopKorstat", &lib->StopKorstat);
  resolve("SetupDLL_RegistryAndFileMods", &lib->RegistryAndFileMods);
  resolve("SetupDLL_UndoReg", &lib->UndoReg);
  resolve("SetupDLL_DriveListDialog", &lib->DriveListDialog);
  resolve("SetupDLL_CreateNCLMSettingsFile", &lib->CreateNCLMSettingsFile);
  resolve("SetupDLL_Hotkey", &lib->Hotkey);
  resolve("SetupDLL_SecondaryHotkey", &lib->SecondaryHotkey);
  resolve("SetupDLL_NovellNotify", &lib->NovellNotify);
  resolve("SetupDLL_ChangeAutoDaylightTimeInRegistry", &lib->ChangeAutoDaylightTimeInRegistry);
  resolve("SetupDLL_InstallKorstat_Dat", &lib->InstallKorstat_Dat);
  // True only when all eleven names resolved.
  return ok;
}

}  // namespace cli
