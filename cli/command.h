// The commands of the `korvane` program, added to one CLI11 application by family.
//
// Every command follows the same contract: `korvane CMD --help` prints its help on standard
// output and exits 0; bad input (unknown options, malformed values, a layout that cannot be
// protected, an image that cannot be opened) prints one clear message on standard error and exits
// kExitBadInput; a failure while running (an I/O error, a check that does not hold, a driver
// answer that is not success, no running boot) exits kExitFailure; success exits kExitOk.
// Options and arguments are read by CLI11, `--json` output is written with nlohmann::json.
// A command's callback sets the exit status with SetExitCode and never throws.
#pragma once
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <string>

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;

// The exit status of the program once the command has run (kExitOk unless set).
void SetExitCode(int code);
int ExitCode();

// Prints "korvane CMD: message" and a pointer to the command's help on standard error and
// returns kExitBadInput. `command` is the words naming it ("disk locate").
int BadInput(const std::string& command, const std::string& message);

// Prints one JSON value and a line break on standard output (bytes that are not UTF-8, as a
// path may hold, are replaced rather than failing the output).
void PrintJson(const nlohmann::ordered_json& value);

// Adds `--json` as a switch that takes no value.
CLI::Option* AddJsonFlag(CLI::App* command, bool* json);
// Adds `--machine DIR` (the machine; else $KORVANE_MACHINE, else the default).
CLI::Option* AddMachineOption(CLI::App* command, std::string* directory);

// When `directory` holds no machine (machine/machine.h's NoMachineReason), prints
// "korvane CMD: no machine at DIR: ..." on standard error and returns true: the command then
// exits kExitFailure.
bool NoMachine(const std::string& command, const std::string& directory);

// The families, one source file each (cmd_*.cpp).
void AddDemoCommands(CLI::App& app);            // demo (the main job on a sample machine)
void AddTrialCommands(CLI::App& app);           // trial (the driver in this process)
void AddProtectCommands(CLI::App& app);         // protect
void AddDiskCommands(CLI::App& app);            // disk locate|scan|control
void AddControlCommands(CLI::App& app);         // status, enable, disable, passwd, set-password, storage
void AddMachineStatusCommands(CLI::App& machine);  // machine status
void AddMachineBootCommands(CLI::App& machine);    // machine start, stop, reboot
void AddMachineRegCommands(CLI::App& machine);     // machine reg query, add, delete
void AddMachineImageCommands(CLI::App& machine);   // machine init, mount, unmount
void AddMachineServiceCommands(CLI::App& machine);  // machine services, events, run
void AddInstallCommands(CLI::App& app);            // install, uninstall (through the setup library)
void AddMachineNetControlCommands(CLI::App& machine);  // machine netcontrol
void AddManagerCommands(CLI::App& app);             // manager listen, send, clients
void AddManagerServeCommand(CLI::App* manager);     // manager serve (the console)
void AddMachineLogonCommands(CLI::App& machine);    // machine logon, logoff

// Logs the running machine's desktop session on (`machine logon`, `machine start --desktop`):
// on X display `display`, or offscreen when it is empty. Prints what started; returns the exit
// status. `verb` names the command in messages.
int LogOnDesktopSession(const std::string& machine_directory, const std::string& display,
                        bool json, const char* verb);

}  // namespace cli
