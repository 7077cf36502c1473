// The service tests' main: Qt on the offscreen platform and one machine directory for the
// message bus of the windows the tests make.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "platform/win32/bus_endpoint.h"

namespace {

std::string machine_directory;

class MachineEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-kvt-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    machine_directory = dir;
    std::filesystem::create_directories(machine_directory + "/run");
    std::filesystem::create_directories(machine_directory + "/log");
    ::setenv("KORVANE_MACHINE", dir, 1);
    win32::SelectBusMachine(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(machine_directory, ec);
  }
};

}  // namespace

// Under ThreadSanitizer: Qt's host lookup hands its answer from its own pooled thread as a
// queued call, through atomics inside the (uninstrumented) library that ThreadSanitizer cannot
// follow.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Network.so\n"
         "race:QMetaCallEvent::~QMetaCallEvent\n"
         "race:QWaitCondition::~QWaitCondition\n";
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new MachineEnvironment);
  return RUN_ALL_TESTS();
}
