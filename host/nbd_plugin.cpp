// The nbdkit plugin that serves a machine's disks: `nbdkit ... nbdkit-korvane-plugin.so
// machine=DIR [workers=N]`.
//
// At load (before nbdkit forks) the machine is read and locked and its disks are opened and
// locked (host/machine_boot.h); a machine that is running already, or a disk in use, makes the
// load fail, and nbdkit exits with status 1 and the message. After the fork the stacks are built
// and the control endpoint starts; run/boot.ready then names the exports. The exports are listed
// to clients, "disk0" is the default. Requests run in parallel, each on its connection's thread,
// straight down the stack (host/boot_export.h). Trim is accepted and dropped: nothing below the
// filter may unmap what a protected volume will read back after the next start, and a dropped
// trim is what the protocol allows. When nbdkit stops (SIGTERM), it lets the requests in flight
// finish and closes its connections; the boot then removes the stacks and unlocks the disks.
//
// Every event goes to DIR/log/boot.log; errors also go to nbdkit's own error output.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/boot_export.h"
#include "host/boot_log.h"
#include "machine/machine.h"
#include "host/machine_boot.h"
#include "platform/kernel/request.h"

namespace {

std::string g_machine_option;
int g_workers = 0;
bool g_designed_tables = false;
host::BootLog g_log;
std::unique_ptr<host::MachineBoot> g_boot;
std::atomic<bool> g_told_full{false};

void Fail(const std::string& message) {
  g_log.Write("error: " + message);
  nbdkit_error("%s", message.c_str());
}

void LogEvents() {
  if (g_boot == nullptr) return;
  for (const std::string& line : g_boot->TakeEvents()) g_log.Write(line);
}

int Config(const char* key, const char* value) {
  const std::string k = key;
  if (k == "machine") {
    g_machine_option = value;
    return 0;
  }
  if (k == "workers") {
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || n < 0 || n > 64) {
      nbdkit_error("workers: expected a number from 0 to 64, got '%s'", value);
      return -1;
    }
    g_workers = static_cast<int>(n);
    return 0;
  }
  if (k == "tables") {
    const std::string v = value;
    if (v != "host" && v != "designed") {
      nbdkit_error("tables: expected 'host' or 'designed', got '%s'", value);
      return -1;
    }
    g_designed_tables = v == "designed";
    return 0;
  }
  nbdkit_error("unknown parameter '%s' (expected machine=DIR, workers=N or tables=host|designed)",
               key);
  return -1;
}

int ConfigComplete() {
  if (g_machine_option.empty()) {
    nbdkit_error("machine=DIR is required");
    return -1;
  }
  const std::string dir = machine::ResolveMachineDirectory(g_machine_option);
  std::string error;
  if (!g_log.Open(dir, &error)) nbdkit_error("%s (continuing without a log)", error.c_str());
  g_log.Write("boot of " + dir + " starting");
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) {
    Fail(error);
    return -1;
  }
  host::MachineBootOptions options;
  options.workers = g_workers;
  if (g_designed_tables) options.host_tables.reset();
  g_boot = host::MachineBoot::Prepare(*machine, &error, options);
  if (g_boot == nullptr) {
    Fail(error);
    return -1;
  }
  LogEvents();
  return 0;
}

// run/boot.ready, written whole or not at all.
bool WriteReady(std::string* error) {
  const std::string dir = g_boot->machine().directory;
  nlohmann::json exports = nlohmann::json::array();
  for (const host::BootExport& e : g_boot->exports()) {
    exports.push_back({{"name", e.name},
                       {"disk", e.disk},
                       {"partition", e.partition},
                       {"size", e.size},
                       {"protected_area", e.protected_area},
                       {"description", e.description}});
  }
  const nlohmann::json ready = {{"pid", ::getpid()},
                                {"socket", machine::NbdSocketPath(dir)},
                                {"exports", exports}};
  const std::string path = machine::BootReadyPath(dir);
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << ready.dump(2) << "\n";
    if (!out.flush()) {
      *error = "cannot write " + partial;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    *error = "cannot write " + path + ": " + ec.message();
    return false;
  }
  return true;
}

int AfterFork() {
  std::string error;
  if (!g_boot->Start(&error)) {
    LogEvents();
    Fail(error);
    g_boot.reset();
    return -1;
  }
  LogEvents();
  if (!WriteReady(&error)) {
    Fail(error);
    return -1;
  }
  std::string names;
  for (const host::BootExport& e : g_boot->exports()) names += " " + e.name;
  g_log.Write("serving" + names + " on " + machine::NbdSocketPath(g_boot->machine().directory));
  return 0;
}

// After the last connection has closed: the power-off.
void Cleanup() {
  if (g_boot == nullptr) return;
  const std::string dir = g_boot->machine().directory;
  g_log.Write("stopping");
  std::error_code ec;
  std::filesystem::remove(machine::BootReadyPath(dir), ec);
  g_boot->Stop();
  LogEvents();
  g_boot.reset();
  if (const int64_t live = kern::LiveRequests(); live != 0) {
    g_log.Write("warning: " + std::to_string(live) + " request(s) still allocated after the stop");
  }
  g_log.Write("stopped");
}

void Unload() { Cleanup(); }

int ListExports(int, int, struct nbdkit_exports* exports) {
  if (g_boot == nullptr) return -1;
  for (const host::BootExport& e : g_boot->exports()) {
    if (nbdkit_add_export(exports, e.name.c_str(), e.description.c_str()) != 0) return -1;
  }
  return 0;
}

const char* DefaultExport(int, int) { return "disk0"; }

void* Open(int) {
  const char* name = nbdkit_export_name();
  const host::BootExport* e = g_boot == nullptr ? nullptr : g_boot->Find(name ? name : "");
  if (e == nullptr) {
    nbdkit_error("no export named '%s' (list them with nbdinfo --list)", name ? name : "");
    return nullptr;
  }
  return const_cast<host::BootExport*>(e);
}

const host::BootExport& ExportOf(void* handle) { return *static_cast<host::BootExport*>(handle); }

const char* ExportDescription(void* handle) { return ExportOf(handle).description.c_str(); }
int64_t GetSize(void* handle) { return static_cast<int64_t>(ExportOf(handle).size); }

int BlockSize(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
  *minimum = 512;
  *preferred = 4096;
  *maximum = 32u << 20;
  return 0;
}

int Yes(void*) { return 1; }
int No(void*) { return 0; }
int CanFua(void*) { return NBDKIT_FUA_NATIVE; }
int ThreadModel() { return NBDKIT_THREAD_MODEL_PARALLEL; }

int Result(const host::BootExport& e, int err, const char* what, uint64_t offset) {
  if (err == 0) return 0;
  if (err == ENOSPC) {
    if (!g_told_full.exchange(true)) {
      g_log.Write(e.name + ": storage full: fresh writes to protected areas are refused");
    }
  } else {
    g_log.Write(e.name + ": " + what + " at " + std::to_string(offset) + " failed: " +
                std::strerror(err));
  }
  nbdkit_set_error(err);
  return -1;
}

int Pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
  const host::BootExport& e = ExportOf(handle);
  return Result(e, host::ExportRead(e, buffer, count, offset), "read", offset);
}

int Pwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags) {
  const host::BootExport& e = ExportOf(handle);
  return Result(e, host::ExportWrite(e, buffer, count, offset, (flags & NBDKIT_FLAG_FUA) != 0),
                "write", offset);
}

int Zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
  const host::BootExport& e = ExportOf(handle);
  if ((flags & NBDKIT_FLAG_FAST_ZERO) != 0) {
    nbdkit_set_error(ENOTSUP);
    return -1;
  }
  return Result(e,
                host::ExportWriteZeroes(e, count, offset, (flags & NBDKIT_FLAG_FUA) != 0),
                "write-zeroes", offset);
}

int Trim(void* handle, uint32_t, uint64_t offset, uint32_t flags) {
  // Dropped (see above); with FUA, what came before is still made durable.
  const host::BootExport& e = ExportOf(handle);
  if ((flags & NBDKIT_FLAG_FUA) == 0) return 0;
  return Result(e, host::ExportFlush(e), "flush", offset);
}

int Flush(void* handle, uint32_t) {
  const host::BootExport& e = ExportOf(handle);
  return Result(e, host::ExportFlush(e), "flush", 0);
}

struct nbdkit_plugin MakePlugin() {
  struct nbdkit_plugin p {};
  p.name = "korvane";
  p.longname = "Korvane machine boot";
  p.version = "1.0";
  p.description = "Serves a Korvane machine's disks through the protection driver";
  p.unload = Unload;
  p.config = Config;
  p.config_complete = ConfigComplete;
  p.config_help =
      "machine=<DIR>    (required) the machine directory (machine.toml)\n"
      "workers=<N>      completion threads per disk (0: on the request's thread)\n"
      "tables=host|designed  redirection tables sized from each disk's layout (default), or\n"
      "                 kept within the designed limits";
  p.open = Open;
  p.get_size = GetSize;
  p.can_write = Yes;
  p.can_flush = Yes;
  p.is_rotational = No;
  p.can_trim = Yes;
  p.can_zero = Yes;
  p.can_fua = CanFua;
  p.pread = Pread;
  p.pwrite = Pwrite;
  p.flush = Flush;
  p.trim = Trim;
  p.zero = Zero;
  p.errno_is_preserved = 0;
  p.magic_config_key = "machine";
  p.can_multi_conn = Yes;
  p.thread_model = ThreadModel;
  p.can_fast_zero = No;
  p.after_fork = AfterFork;
  p.list_exports = ListExports;
  p.default_export = DefaultExport;
  p.export_description = ExportDescription;
  p.cleanup = Cleanup;
  p.block_size = BlockSize;
  return p;
}

struct nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
