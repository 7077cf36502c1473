// The machine's service registrations, kept in its registry under
// HKLM\SYSTEM\CurrentControlSet\Services: a subkey with a Type value is a service. The service
// manager reads and changes them here while the machine runs; the client calls do so themselves
// while it is off (installing a service before the first start).
//
// Errors: 123 a name that is empty, over 256 bytes or holds '\' or '/'; 1060 no such service;
// 1073 a service of that name exists (names compare without regard to case); registry errors as
// the registry gives them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/registry.h"
#include "platform/win32/service_types.h"

namespace win32 {

constexpr size_t kMaxServiceName = 256;

class ServiceDatabase {
 public:
  explicit ServiceDatabase(machine::Machine machine);

  ErrorCode Create(const ServiceConfig& config);
  // The registration of `name`; *config gets the stored name's case.
  ErrorCode Read(std::string_view name, ServiceConfig* config) const;
  ErrorCode Delete(std::string_view name);
  // The names of every registered service, in the registry's order.
  std::vector<std::string> Names() const;

 private:
  machine::Machine machine_;
  mutable Registry registry_;
};

ErrorCode CheckServiceName(std::string_view name);

// A service's command line taken apart: the program as a Windows path and its arguments.
// "\"C:\Program Files\x.exe\" -a b" or C:\WINDOWS\x.exe -a; %SystemRoot% and %windir% are
// replaced by the Windows directory. An unquoted program path that holds blanks is taken to the
// first blank after which the path names an existing file (as the platform does), else to the
// first blank.
struct ServiceCommandLine {
  std::string program;  // Windows path
  std::vector<std::string> arguments;
};
ServiceCommandLine SplitServiceCommandLine(const std::string& image_path,
                                           const std::string& windows_directory,
                                           bool (*exists)(const std::string& windows_path,
                                                          void* context),
                                           void* context);

}  // namespace win32
