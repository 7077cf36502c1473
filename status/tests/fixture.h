// What the KorStat tests share: a scripted driver, boxes answered by the test, a machine folder of
// their own (no boot), and a StatusProgram over them.
#pragma once
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/memory_hot_keys.h"
#include "status/message_boxes.h"
#include "status/protection_driver.h"
#include "status/status_program.h"
#include "status/trace.h"

namespace korstat::test {

// Lets the event loop run until `done` holds or `timeout_ms` passed; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000);
void Settle();

// Answers from a script, per command; a command without a scripted answer gets its default
// (`defaults`, else KOR_DEVICE_CALL_FAILED). Every request is recorded.
class ScriptedDriver final : public ProtectionDriver {
 public:
  struct Sent {
    uint16_t command;
    std::vector<uint8_t> data1;
    std::vector<uint8_t> data2;
  };
  int16_t Send(uint16_t command, std::vector<uint8_t>* data1,
               std::vector<uint8_t>* data2) override;

  // The next answers of `command`, in order; the last one repeats.
  void Script(uint16_t command, std::vector<int16_t> answers);
  // Free-space answers (MB) of KOR_CMD_GET_STORAGE_INFO, each KOR_OK; the last one repeats.
  void ScriptFreeSpace(std::vector<int32_t> free_mb);
  std::vector<Sent> sent;
  int Count(uint16_t command) const;

 private:
  std::map<uint16_t, std::deque<int16_t>> answers_;
  std::deque<int32_t> free_mb_;
};

// Boxes the test answers: asked boxes take the next scripted answer (questions: kNo when none),
// shown boxes stay open until CloseShown().
class ScriptedBoxes final : public MessageBoxes {
 public:
  ScriptedBoxes(const ui::DesktopSession& session, const Trace& trace)
      : MessageBoxes(session, trace) {}
  std::vector<BoxRequest> boxes;
  std::deque<BoxAnswer> answers;
  size_t open_count() const { return open_.size(); }
  void CloseShown();
  std::vector<std::string> Captions() const;

 protected:
  BoxAnswer RunBox(const BoxRequest& request) override;
  void OpenBox(const BoxRequest& request, std::function<void()> closed) override;

 private:
  std::vector<std::function<void()>> open_;
};

// A machine folder for one test (removed at its end): machine.toml-less, with drive C: as a
// folder holding WINDOWS and the product folder. Not booted.
class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  const machine::Machine& machine() const { return machine_; }
  std::filesystem::path c_folder() const { return root_ / "drives" / "C"; }
  std::filesystem::path product_folder() const {
    return c_folder() / "Program Files" / "Korvane Technologies";
  }

 private:
  std::filesystem::path root_;
  machine::Machine machine_;
};

// A StatusProgram over a scripted driver, scripted boxes and in-memory hot keys.
struct TestProgram {
  TestProgram();
  TestMachine folder;
  std::vector<std::string> trace_lines;
  Trace trace;
  ScriptedDriver driver;
  ScriptedBoxes boxes;
  ui::MemoryHotKeys hot_keys;
  StatusProgram program;
  int reboots = 0;
  win32::ErrorCode reboot_result = win32::kOk;
};

}  // namespace korstat::test
