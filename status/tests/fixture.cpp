/*
 * Test doubles wired into a StatusProgram: a driver answering each command from a queue whose last
 * answer repeats, with storage-info calls optionally getting a scripted free-space figure, and
 * boxes that take queued answers or stay open until closed. Both doubles record every request.
 * TestMachine owns a unique temp folder and removes it on destruction, and TestProgram joins them
 * all with a reboot hook that counts its calls.
 */
#include "status/tests/fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/command_record.h"
#include "common/result_codes.h"

namespace korstat::test {

// Returns false once more than timeout_ms has passed; each round handles events for up to 20 ms,
// then sleeps 2 ms.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

void Settle() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

int16_t ScriptedDriver::Send(uint16_t command, std::vector<uint8_t>* data1,
                             std::vector<uint8_t>* data2) {
  sent.push_back({command, data1 ? *data1 : std::vector<uint8_t>{},
                  data2 ? *data2 : std::vector<uint8_t>{}});
  // Free space is answered only while no plain answers are queued, so a later Script of this
  // command takes over.
  if (command == kor::KOR_CMD_GET_STORAGE_INFO && !free_mb_.empty() &&
      answers_[command].empty()) {
    const int32_t free_mb = free_mb_.front();
    if (free_mb_.size() > 1) free_mb_.pop_front();
    if (data1 != nullptr && data1->size() >= 20) {
      // Writes free_mb little-endian into bytes 16..19, so 300 (0x12C) gives 0x2C, 0x01, 0, 0.
      // Shorter buffers are left alone and still get KOR_OK.
      for (size_t i = 0; i < 4; ++i) {
        (*data1)[16 + i] = static_cast<uint8_t>(static_cast<uint32_t>(free_mb) >> (8 * i));
      }
    }
    return kor::KOR_OK;
  }
  std::deque<int16_t>& queue = answers_[command];
  // Reached when the command was never scripted, or was scripted with an empty list.
  if (queue.empty()) return kor::KOR_DEVICE_CALL_FAILED;
  const int16_t answer = queue.front();
  if (queue.size() > 1) queue.pop_front();
  return answer;
}

void ScriptedDriver::Script(uint16_t command, std::vector<int16_t> answers) {
  answers_[command] = std::deque<int16_t>(answers.begin(), answers.end());
}

void ScriptedDriver::ScriptFreeSpace(std::vector<int32_t> free_mb) {
  answers_[kor::KOR_CMD_GET_STORAGE_INFO].clear();
  free_mb_ = std::deque<int32_t>(free_mb.begin(), free_mb.end());
}

int ScriptedDriver::Count(uint16_t command) const {
  int n = 0;
  for (const Sent& s : sent) n += s.command == command ? 1 : 0;
  return n;
}

// Queued answers are used in order, whatever the kind of box.
BoxAnswer ScriptedBoxes::RunBox(const BoxRequest& request) {
  boxes.push_back(request);
  if (!answers.empty()) {
    const BoxAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  return request.kind == BoxKind::kQuestion ? BoxAnswer::kNo : BoxAnswer::kOk;
}

void ScriptedBoxes::OpenBox(const BoxRequest& request, std::function<void()> closed) {
  boxes.push_back(request);
  open_.push_back(std::move(closed));
}

void ScriptedBoxes::CloseShown() {
  // Moved out first, so a callback that opens a box adds it to a fresh list that this pass does
  // not run.
  std::vector<std::function<void()>> open = std::move(open_);
  open_.clear();
  for (auto& closed : open) {
    if (closed) closed();
  }
}

std::vector<std::string> ScriptedBoxes::Captions() const {
  std::vector<std::string> captions;
  for (const BoxRequest& box : boxes) captions.push_back(box.caption);
  return captions;
}

TestMachine::TestMachine() {
  // The process id plus a per-process counter keep fixtures apart, both within one test process
  // and across processes.
  static int counter = 0;
  root_ = std::filesystem::temp_directory_path() /
          ("korstat-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(c_folder() / "WINDOWS" / "system32" / "drivers");
  std::filesystem::create_directories(product_folder());
  std::filesystem::create_directories(root_ / "run");
  machine_.directory = root_.string();
  machine_.drives.push_back({'C', 0, 1, c_folder().string()});
  // A disk the machine never boots: only its folders are used.
  machine_.disks.push_back({(root_ / "disk0.img").string(), machine::DriverBuild::kNone});
  std::ofstream(machine_.ConfigFile()) << machine::MachineToToml(machine_);
}

TestMachine::~TestMachine() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// trace_lines and trace are declared before boxes, so the lambda's target and the Trace that boxes
// takes both exist when used.
TestProgram::TestProgram()
    : trace([this](const std::string& line) { trace_lines.push_back(line); }),
      boxes(ui::DesktopSession::WithoutDisplay(folder.machine().directory), trace) {
  program.machine = folder.machine();
  program.driver = &driver;
  program.boxes = &boxes;
  program.trace = &trace;
  program.hot_keys = &hot_keys;
  program.reboot = [this] {
    ++reboots;
    return reboot_result;
  };
  // Default boot-state answer; tests replace it by calling Script again.
  driver.Script(kor::KOR_CMD_GET_BOOT_STATE, {0x1F});
}

}  // namespace korstat::test
