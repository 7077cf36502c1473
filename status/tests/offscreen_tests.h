// Runs the GoogleTest tests of a KorStat test program: one GUI application on Qt's offscreen
// platform for the whole program, and one machine folder for the message bus of this process
// (each test has its own machine for everything else), removed at the end.
#pragma once
#include <QApplication>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win32/bus_endpoint.h"

inline int RunTestsOffscreen(int argc, char** argv, const std::string& bus_name) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  const std::filesystem::path bus =
      std::filesystem::temp_directory_path() / (bus_name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(bus / "run");
  setenv("KORVANE_MACHINE", bus.c_str(), 1);
  win32::SelectBusMachine(bus.string());
  int result = 0;
  {
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    result = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(bus, ignored);
  return result;
}
