// The service log: the time stamp from a fixed clock, a percent sign passes unchanged, the error
// variants append the system's text, and lines from many threads are all kept whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kvtserv/service_log.h"

namespace kvt {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s,
                                                int ms) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(ms);
}

TEST(ServiceLog, LinesAndErrorTexts) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kvt-log-" + std::to_string(getpid()))).string();
  CLog log(path, [] { return LocalTime(2005, 1, 5, 9, 3, 7, 45); });
  log.Log("CSiteCl::Connect");
  log.LogText("100% sure %s %d");
  log.Log("%s", "50% off");
  log.LogSocketError(10061, "CSiteCl::Connected error returned:(%d) ", 10061);
  log.LogSystemError(5, "CMyApp::ServiceThread Error starting service! ");
  log.Log("%s", std::string(2000, 'x').c_str());
  const std::string stamp = "(01/05/2005 09:03:07:045) - ";
  std::string text = ReadAll(path);
  std::filesystem::remove(path);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // The system's texts end with their own line break, so those lines are followed by an
  // empty one.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], stamp + "CSiteCl::Connect\r");
  EXPECT_EQ(got[1], stamp + "100% sure %s %d\r");
  EXPECT_EQ(got[2], stamp + "50% off\r");
  EXPECT_EQ(got[3], stamp + "CSiteCl::Connected error returned:(10061) "
                    "The connection was refused by the other computer.\r");
  EXPECT_EQ(got[4], "\r");
  EXPECT_EQ(got[5].rfind(stamp + "CMyApp::ServiceThread Error starting service! Access is denied.", 0),
            0u);
  EXPECT_LE(got[7].size() + 1, kMaxLogLine);  // bounded, with its line break
}

TEST(ServiceLog, ManyThreadsLoseNoLine) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kvt-log-mt-" + std::to_string(getpid())))
          .string();
  CLog log(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Log("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = ReadAll(path);
  std::filesystem::remove(path);
  size_t count = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
    ++count;
  }
  EXPECT_EQ(count, 800u);
}

// A log whose folder is missing says so once through its hook, and again only after it has
// been written in between.
TEST(ServiceLog, AnUnwritableFileIsSaidOnce) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("kvt-log-gone-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  CLog log((folder / "KVTServ.log").string());
  std::vector<std::string> said;
  log.OnFileError([&said](const std::string& message) { said.push_back(message); });
  log.Log("one");
  log.Log("two");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "KvtServ cannot write its log " + (folder / "KVTServ.log").string() +
                         ": No such file or directory");
  std::filesystem::create_directories(folder);
  log.Log("three");
  std::filesystem::remove_all(folder);
  log.Log("four");
  EXPECT_EQ(said.size(), 2u);
}

}  // namespace
}  // namespace kvt
