// The eleven exported operations: each loads the machine of $KORVANE_MACHINE, does its step and
// answers; no exception leaves the library (one that would is reported and makes the step fail).
#include "setup/wardsetup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "setup/answered_dialogs.h"
#include "setup/boot_files.h"
#include "setup/drive_table.h"
#include "setup/hot_key_setup.h"
#include "setup/install_status.h"
#include "setup/network_settings_file.h"
#include "setup/novell_logon.h"
#include "setup/program_stop.h"
#include "setup/registration.h"
#include "setup/registry_values.h"
#include "setup/setup_dialogs.h"
#include "setup/setup_machine.h"
#include "setup/storage_file.h"
#include "setup/storage_setup.h"
#include "setup/text_table_copy.h"

namespace {

// Runs `step` on the loaded machine; `failed` when the machine cannot be loaded or the step
// throws.
template <typename Result, typename Step>
Result Guarded(const char* name, Result failed, Step&& step) {
  // Exceptions thrown while loading the machine are caught as well as the step's own. A step's own
  // false or error value is passed back as it is, with nothing printed.
  try {
    std::string error;
    auto machine = setup::LoadSetupMachine(&error);
    // A null machine means loading failed, so the loader's error text is printed with the step's
    // name and the step never runs.
    if (machine == nullptr) {
      std::fprintf(stderr, "%s: %s\n", name, error.c_str());
      return failed;
    }
    return step(*machine);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: failed\n", name);
  }
  return failed;
}

// Deletes the storage file of every drive C: to Z: that has one.
bool DeleteStorageFiles(const setup::SetupMachine& machine) {
  // The table is built fresh, so only drives whose space could be read count as fixed; A: and B:
  // are never tried.
  const setup::DriveTable table = setup::BuildDriveTable(machine);
  bool ok = true;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const setup::DriveEntry& e = table.entries[letter - 'A'];
    if (!e.IsFixed()) continue;
    // The &= keeps the loop going after a failure, so every drive is tried and the result is false
    // if any removal failed.
    ok &= setup::RemoveStorageFile(machine, letter) == win32::kOk;
  }
  return ok;
}

}  // namespace

extern "C" {

// A load failure or a throw answers 2, the same number as an unrecognised driver answer.
int SetupDLL_GetInstallAndProtectStatus(void) {
  return Guarded("SetupDLL_GetInstallAndProtectStatus", 2,
                 [](const setup::SetupMachine& m) { return setup::InstallAndProtectStatus(m); });
}

int SetupDLL_StopKorstat(void) {
  return Guarded("SetupDLL_StopKorstat", -1, [](const setup::SetupMachine& m) {
    return setup::StopProgram(m, setup::kStatusProgramMutex, setup::kStatusProgramCloseMessage);
  });
}

// On the 95 family the service is stopped first and its result ignored, then the boot files are
// edited. If the edit fails, RunServices is switched back off, but boot-file edits already made
// stay. A nonzero edition is passed on as the first edition.
bool SetupDLL_RegistryAndFileMods(int edition) {
  return Guarded("SetupDLL_RegistryAndFileMods", false, [edition](const setup::SetupMachine& m) {
    if (m.IsWindows9x()) {
      setup::StopProgram(m, setup::kServiceMutex, setup::kServiceCloseMessage);
      if (!setup::EditBootFilesForInstall(m, edition != 0)) {
        setup::EditRunServices(m, false);
        return false;
      }
      return setup::EditRunServices(m, true);
    }
    return setup::RegisterWithSystem(m, true, edition != 0);
  });
}

// Each step runs even after an earlier one fails, with the results joined by &=, so removal goes
// as far as it can. On the 95 family the storage files are deleted before the boot files are
// restored.
bool SetupDLL_UndoReg(int edition) {
  return Guarded("SetupDLL_UndoReg", false, [edition](const setup::SetupMachine& m) {
    if (m.IsWindows9x()) {
      bool ok = DeleteStorageFiles(m);
      ok &= setup::EditRunServices(m, false);
      ok &= setup::EditBootFilesForRemoval(m, edition != 0);
      return ok;
    }
    bool ok = setup::RegisterWithSystem(m, false, edition != 0);
    ok &= setup::StartOrStopService(m, setup::kNetworkServiceName, false);
    ok &= DeleteStorageFiles(m);
    ok &= setup::DeleteNetworkService(m);
    return ok;
  });
}

int SetupDLL_DriveListDialog(const char* text1, const char* text2, int flags) {
  return Guarded("SetupDLL_DriveListDialog", -1, [&](const setup::SetupMachine& m) {
    std::unique_ptr<setup::StorageDialogs> dialogs;
    // Dialogs are chosen only when text2 is exactly "0"; otherwise SetUpStorageFiles receives a
    // null dialogs pointer.
    if (text2 != nullptr && std::string(text2) == "0") {
      // An installation without a desktop gives its choices as answers (answered_dialogs.h).
      if (std::getenv(setup::kStorageAnswersVariable) != nullptr) {
        std::string error;
        dialogs = setup::AnsweredStorageDialogsFromEnvironment(text1, &error);
        // Answers that cannot be read fail the step with -1 instead of falling back to the Qt
        // dialogs.
        if (dialogs == nullptr) {
          std::fprintf(stderr, "storage files: %s: %s\n", setup::kStorageAnswersVariable,
                       error.c_str());
          return -1;
        }
      } else {
        dialogs = setup::MakeQtStorageDialogs();
      }
    }
    return setup::SetUpStorageFiles(m, text1, text2, flags, dialogs.get());
  });
}

void SetupDLL_CreateNCLMSettingsFile(const char* server, const char* port) {
  // The result is dropped by this void export, so a caller learns of a failure only through the
  // box or the printed message.
  Guarded("SetupDLL_CreateNCLMSettingsFile", false, [&](const setup::SetupMachine& m) {
    return setup::WriteNetworkSettingsFile(m, server, port);
  });
}

void SetupDLL_Hotkey(int mode) {
  // The hot-key choice reports nothing, and the true exists only to give Guarded a result type.
  Guarded("SetupDLL_Hotkey", false, [mode](const setup::SetupMachine& m) {
    setup::ChooseHotKeys(m, mode, setup::DesktopHotKeyProbe(m), setup::DesktopHotKeyPrompt());
    return true;
  });
}

int SetupDLL_SecondaryHotkey(void) {
  return Guarded("SetupDLL_SecondaryHotkey", -1,
                 [](const setup::SetupMachine& m) { return setup::StoreSecondaryHotKey(m); });
}

int SetupDLL_NovellNotify(int install) {
  // Answers 0 when loading fails or something throws.
  return Guarded("SetupDLL_NovellNotify", 0, [install](const setup::SetupMachine& m) {
    return setup::AdjustNovellLogon(m, install != 0);
  });
}

int SetupDLL_ChangeAutoDaylightTimeInRegistry(void) {
  return Guarded("SetupDLL_ChangeAutoDaylightTimeInRegistry", -1,
                 [](const setup::SetupMachine& m) { return setup::SwitchOffAutomaticDaylight(m); });
}

void SetupDLL_InstallKorstat_Dat(void) {
  Guarded("SetupDLL_InstallKorstat_Dat", false,
          [](const setup::SetupMachine& m) {
            // Copies the text table from the running program's folder; the result is dropped.
            return setup::CopyTextTableFile(m, setup::RunningProgramFolder());
          });
}

}  // extern "C"
