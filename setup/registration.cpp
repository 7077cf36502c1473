/*
 * Registers or removes the product with the system. This covers the driver service keys and their
 * filter-list entries, the floppy filters, the network control service with its event source, the
 * Netlogon password-change value and the RunServices entry. Windows 2000 and later get filter-list
 * entries beside the driver keys; earlier systems get plain driver keys. RegisterWithSystem runs
 * the steps in a fixed order, and failures are shown in message boxes named after the failing
 * call.
 */
#include "setup/registration.h"

#include <chrono>
#include <memory>
#include <thread>

#include "platform/win32/registry.h"
#include "platform/win32/service_control.h"
#include "platform/win32/service_types.h"
#include "setup/filter_list.h"
#include "setup/message_box.h"

namespace setup {
namespace {

using win32::ErrorCode;
using win32::kOk;

constexpr const char* kFdcKey = "SYSTEM\\CurrentControlSet\\Services\\Fdc";
constexpr const char* kFloppyKey = "SYSTEM\\CurrentControlSet\\Services\\Floppy";
constexpr const char* kNetlogonKey = "SYSTEM\\CurrentControlSet\\Services\\Netlogon\\Parameters";
constexpr const char* kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvane";
constexpr const char* kRunServicesKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";

win32::RegistryKey Hklm() { return win32::Registry::Root(win32::Hive::kLocalMachine); }

void ReportStep(const std::string& step, const std::string& service) {
  ShowMessageBox(step, service);
}

bool SetDword(win32::Registry& r, const win32::RegistryKey& key, const char* name, uint32_t v) {
  const auto bytes = win32::DwordBytes(v);
  return r.SetValue(key, name, win32::kRegDword, bytes.data(), bytes.size()) == kOk;
}

bool SetString(win32::Registry& r, const win32::RegistryKey& key, const char* name,
               const std::string& text, uint32_t type = win32::kRegString) {
  const auto bytes = win32::StringBytes(text);
  return r.SetValue(key, name, type, bytes.data(), bytes.size()) == kOk;
}

// Deletes a service key with its subkeys; a key that is gone counts as deleted.
bool DeleteServiceKey(win32::Registry& r, const std::string& name) {
  const ErrorCode e = r.DeleteTree(Hklm(), std::string(kServicesKey) + "\\" + name);
  // A missing key counts as deleted, so removing twice still succeeds.
  return e == kOk || e == win32::kErrorFileNotFound;
}

struct DriverKeyValues {
  const char* group;
  uint32_t start;
  uint32_t tag;
  bool error_control;  // written (1) or not
  const char* start_step;  // the step name of a failed Start write; null: no message
};

// Creates a driver service key with its values, in the table's order.
bool CreateDriverKey(win32::Registry& r, const std::string& name, const DriverKeyValues& v) {
  win32::RegistryKey key;
  // CreateKey also opens an existing key, so earlier values are overwritten.
  if (r.CreateKey(Hklm(), std::string(kServicesKey) + "\\" + name, win32::kKeyAllAccess, &key) != kOk) {
    ReportStep("CreateKey", name);
    return false;
  }
  if (!SetString(r, key, "Group", v.group)) {
    ReportStep("RegSetValueEx(0)", name);
    return false;
  }
  // A failed Start write shows a message only when start_step is set; the Windows 2000 driver keys
  // fail here silently.
  if (!SetDword(r, key, "Start", v.start)) {
    if (v.start_step != nullptr) ReportStep(v.start_step, name);
    return false;
  }
  if (!SetDword(r, key, "Tag", v.tag)) {
    ReportStep("RegSetValueEx(2)", name);
    return false;
  }
  if (!SetDword(r, key, "Type", win32::kServiceKernelDriver)) {
    ReportStep("RegSetValueEx(3)", name);
    return false;
  }
  if (v.error_control && !SetDword(r, key, "ErrorControl", win32::kErrorControlNormal)) {
    ReportStep("RegSetValueEx(4)", name);
    return false;
  }
  return true;
}

// The key is created when missing before Start is written; the result is false when either step
// fails.
bool SetStartValue(win32::Registry& r, const char* key_path, uint32_t start) {
  win32::RegistryKey key;
  return r.CreateKey(Hklm(), key_path, win32::kKeyAllAccess, &key) == kOk && SetDword(r, key, "Start", start);
}

// The floppy filters' removal (Windows 2000/XP): each key goes only when its list entry went.
bool RemoveFloppyFilters(win32::Registry& r) {
  // Both entries are removed first, and each service key is deleted only when its entry went.
  // Fdc's Start is set back to 3 whatever happened.
  const bool floppy_entry = EditFilterList(r, kFloppyClassKey, "LowerFilters", "Kor2kfl", false, false);
  bool ok = SetStartValue(r, kFdcKey, 3);
  const bool controller_entry =
      EditFilterList(r, kFloppyControllerClassKey, "UpperFilters", "Kor2kfdc", false, false);
  // A failed entry removal keeps the key and makes the result false.
  ok &= controller_entry && DeleteServiceKey(r, "Kor2kfdc");
  ok &= floppy_entry && DeleteServiceKey(r, "Kor2kfl");
  return ok;
}

}  // namespace

bool RegisterDriverServices(const SetupMachine& m, bool install, bool first_edition) {
  win32::Registry r = m.registry;
  const std::string name = DriverServiceName(m, first_edition);
  // Before Windows 2000 the driver has only its service key: group Filter, Start 0, Tag 4.
  if (!m.IsWindows2000OrLater()) {
    if (!install) return DeleteServiceKey(r, name);
    return CreateDriverKey(r, name, {"Filter", 0, 4, false, "RegSetValueEx(1)"});
  }
  const bool entry = EditFilterList(r, kDiskClassKey, "UpperFilters", name, install, true);
  bool ok = entry;
  // The first edition also clears the second edition's floppy entries and its Kor2kDrv disk entry
  // and sets Fdc's Start to 3. Any failure here stops the key from being created on install.
  if (first_edition) {
    // What a second-edition installation left goes.
    ok &= EditFilterList(r, kFloppyClassKey, "LowerFilters", "Kor2kfl", false, false);
    ok &= EditFilterList(r, kFloppyControllerClassKey, "UpperFilters", "Kor2kfdc", false, false);
    ok &= SetStartValue(r, kFdcKey, 3);
    ok &= EditFilterList(r, kDiskClassKey, "UpperFilters", "Kor2kDrv", false, true);
  }
  if (!install) {
    // A filter entry that could not be removed keeps its service key.
    return entry && DeleteServiceKey(r, name) && ok;
  }
  // The key is created only when every filter edit succeeded; otherwise the entry is taken out
  // again below.
  if (ok && CreateDriverKey(r, name, {"System Bus Extender", 0, 10, true, nullptr})) return true;
  // No filter entry without its service key: the entry goes again.
  if (entry) EditFilterList(r, kDiskClassKey, "UpperFilters", name, false, true);
  return false;
}

bool RegisterFloppyFilters(const SetupMachine& m, bool install) {
  win32::Registry r = m.registry;
  if (!m.IsWindows2000OrLater()) {
    // Before Windows 2000 the KorFlNT key is used, with Floppy's Start set to 4 on install and 1
    // on removal. On removal, Start is written only after the key deletion succeeded.
    bool ok = install ? CreateDriverKey(r, "KorFlNT", {"Primary disk", 0, 2, false, "RegSetValueEx(1)"})
                      : DeleteServiceKey(r, "KorFlNT");
    if (install || ok) ok &= SetStartValue(r, kFloppyKey, install ? 4 : 1);
    return ok;
  }
  if (!install) return RemoveFloppyFilters(r);
  // The steps stop at the first failure: the floppy class entry, Fdc Start 0, the controller
  // entry, then the two keys, Kor2kfl with Start 3.
  if (EditFilterList(r, kFloppyClassKey, "LowerFilters", "Kor2kfl", true, false) &&
      SetStartValue(r, kFdcKey, 0) &&
      EditFilterList(r, kFloppyControllerClassKey, "UpperFilters", "Kor2kfdc", true, false) &&
      CreateDriverKey(r, "Kor2kfdc", {"System Bus Extender", 0, 2, true, nullptr}) &&
      CreateDriverKey(r, "Kor2kfl", {"System Bus Extender", 3, 2, true, nullptr})) {
    return true;
  }
  // No filter entry without its service key: what was made goes again, Fdc back to 3.
  RemoveFloppyFilters(r);
  return false;
}

namespace {

bool DeleteService(const SetupMachine& m, const std::string& name) {
  std::unique_ptr<win32::ServiceManagerHandle> manager;
  if (win32::ServiceManagerHandle::Open(m.machine, win32::kManagerAllAccess, &manager) != kOk) return false;
  std::unique_ptr<win32::ServiceHandle> service;
  const ErrorCode e = manager->OpenService(name, win32::kServiceAllAccess, &service);
  // A missing service counts as deleted, as does one already marked for deletion.
  if (e == win32::kErrorServiceDoesNotExist) return true;
  if (e != kOk) return false;
  const ErrorCode d = service->Delete();
  return d == kOk || d == win32::kErrorServiceMarkedForDelete || d == win32::kErrorServiceDoesNotExist;
}

bool RegisterNetworkService(const SetupMachine& m, bool install) {
  // A service of an earlier version goes.
  StartOrStopService(m, kOldServiceName, false);
  DeleteService(m, kOldServiceName);
  if (!install) {
    // The delete is tried even when the stop fails, and both must succeed.
    const bool stopped = StartOrStopService(m, kNetworkServiceName, false);
    return DeleteService(m, kNetworkServiceName) && stopped;
  }
  std::unique_ptr<win32::ServiceManagerHandle> manager;
  if (win32::ServiceManagerHandle::Open(m.machine, win32::kManagerAllAccess, &manager) != kOk) {
    ShowMessageBox("Couldn't get service handle.", "Error");
    return false;
  }
  const std::string program = m.WindowsDirectory() + "\\KVTServ.exe";
  win32::ServiceConfig config;
  config.name = kNetworkServiceName;
  config.display_name = kNetworkServiceName;
  config.service_type = win32::kServiceOwnProcess;
  config.start_type = win32::kStartAutomatic;
  config.error_control = win32::kErrorControlNormal;
  config.image_path = program;
  config.object_name = "LocalSystem";
  std::unique_ptr<win32::ServiceHandle> service;
  const ErrorCode e = manager->CreateService(config, win32::kServiceAllAccess, &service);
  // An existing service is not reconfigured, and its event source values are not written.
  if (e == win32::kErrorServiceExists) {
    ShowMessageBox("Couldn't create service.", "Error");
    return true;  // left as it is, and started
  }
  if (e != kOk) {
    ShowMessageBox("Couldn't create service.", "Error");
    return false;
  }
  win32::Registry r = m.registry;
  win32::RegistryKey key;
  if (r.CreateKey(Hklm(), kEventSourceKey, win32::kKeyAllAccess, &key) != kOk ||
      !SetString(r, key, "EventMessageFile", program, win32::kRegExpandString) ||
      !SetDword(r, key, "TypesSupported", 7)) {
    ShowMessageBox("Couldn't create service registry values.", "Error");
    return false;
  }
  // The result is whether the new service reaches the running state.
  return StartOrStopService(m, kNetworkServiceName, true);
}

bool WriteNetlogon(const SetupMachine& m, bool install) {
  win32::Registry r = m.registry;
  win32::RegistryKey key;
  if (r.CreateKey(Hklm(), kNetlogonKey, win32::kKeyAllAccess, &key) != kOk) {
    ShowMessageBox("Netlogon/Parameters Create", "Error");
    return false;
  }
  // DisablePasswordChange is 1 on install and 0 on removal.
  return SetDword(r, key, "DisablePasswordChange", install ? 1 : 0);
}

}  // namespace

std::string DriverServiceName(const SetupMachine& m, bool first_edition) {
  // Four names, by system family and edition: the first edition uses Rv, the second Kor.
  if (m.IsWindows2000OrLater()) return first_edition ? "Rv2kDrv" : "Kor2kDrv";
  return first_edition ? "RvNtDrv" : "KorNtDrv";
}

bool StartOrStopService(const SetupMachine& m, const std::string& name, bool start) {
  std::unique_ptr<win32::ServiceManagerHandle> manager;
  if (win32::ServiceManagerHandle::Open(m.machine, win32::kManagerAllAccess, &manager) != kOk) return false;
  std::unique_ptr<win32::ServiceHandle> service;
  const ErrorCode opened = manager->OpenService(name, win32::kServiceAllAccess, &service);
  // A missing service counts as stopped: success for a stop, failure for a start.
  if (opened == win32::kErrorServiceDoesNotExist) return !start;
  if (opened != kOk) return false;
  win32::ServiceStatus status;
  if (service->QueryStatus(&status) != kOk) return false;
  const uint32_t wanted = start ? win32::kServiceRunning : win32::kServiceStopped;
  const uint32_t pending = start ? win32::kServiceStartPending : win32::kServiceStopPending;
  // Only a stopped service is started and only a running one is stopped; any other state goes
  // straight to the wait.
  if (start && status.current_state == win32::kServiceStopped) {
    if (service->Start() != kOk) return false;
  } else if (!start && status.current_state == win32::kServiceRunning) {
    if (service->Control(win32::kControlStop, &status) != kOk) return false;
  }
  // Polls while the state stays pending, up to kServiceWaitSeconds * 1000 /
  // kServicePollMilliseconds + 1 queries.
  for (int waited = 0; waited <= kServiceWaitSeconds * 1000; waited += kServicePollMilliseconds) {
    if (service->QueryStatus(&status) != kOk) return false;
    if (status.current_state != pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kServicePollMilliseconds));
  }
  // The last state read decides, so a service still pending when the wait runs out fails.
  return status.current_state == wanted;
}

bool RegisterWithSystem(const SetupMachine& m, bool install, bool first_edition) {
  bool ok = RegisterDriverServices(m, install, first_edition);
  // On install, each later step runs only while every step before it succeeded; on removal, every
  // step runs and the failures add up.
  if (ok || !install) ok &= RegisterNetworkService(m, install);
  // The floppy filters belong to the second edition only.
  if ((ok || !install) && !first_edition) ok &= RegisterFloppyFilters(m, install);
  // Netlogon is written in every case, even after a failed install step.
  ok &= WriteNetlogon(m, install);
  // The service is started once more at the end; for a service that already existed, this is the
  // start it gets.
  if (install) return ok && StartOrStopService(m, kNetworkServiceName, true);
  return ok;
}

bool DeleteNetworkService(const SetupMachine& m) { return DeleteService(m, kNetworkServiceName); }

bool EditRunServices(const SetupMachine& m, bool install) {
  win32::Registry r = m.registry;
  win32::RegistryKey key;
  if (r.CreateKey(Hklm(), kRunServicesKey, win32::kKeyAllAccess, &key) != kOk) {
    ShowMessageBox("Error opening 'RunServices' key.", "Service Error");
    return false;
  }
  // The old service's value is deleted in every case, its result ignored.
  r.DeleteValue(key, kOldServiceName);
  if (install) {
    if (!SetString(r, key, kNetworkServiceName, m.WindowsDirectory() + "\\KVTServ.exe")) {
      ShowMessageBox("Error creating service", "Service Error");
      return false;
    }
    return true;
  }
  // A missing value counts as removed.
  const ErrorCode e = r.DeleteValue(key, kNetworkServiceName);
  if (e != kOk && e != win32::kErrorFileNotFound) {
    ShowMessageBox("Error deleting service", "Service Error");
    return false;
  }
  return true;
}

}  // namespace setup
