/*
 * Tests the process-wide log. Lines written before OpenLog are dropped, and each written line ends
 * in CR LF. Reopening appends to the same per-day .log file in the directory. OpenLog fails for a
 * missing directory, and lines from several threads stay whole.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/Log.h"
#include "platform/Files.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/kest-log-test-" + std::to_string(getpid()) + "/";
    platform::MakeDirectory(dir_);
  }
  void TearDown() override {
    // Closing first leaves logging off, so the next test starts unopened.
    core::CloseLog();
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

TEST_F(LogTest, DroppedUntilOpenThenAppendedWithCrLf) {
  core::WriteLog("before");
  ASSERT_TRUE(core::OpenLog(dir_));
  core::WriteLog("one");
  // Both the CR and the LF become blanks, which gives the two blanks seen in the expected "two
  // three".
  core::WriteLog("two\r\nthree");  // client text never splits a line
  core::FlushLog();
  std::string path = core::LogFilePath();
  EXPECT_EQ(path.substr(0, dir_.size()), dir_);
  EXPECT_EQ(path.substr(path.size() - 4), ".log");
  EXPECT_EQ(ReadAll(path), "one\r\ntwo  three\r\n");
  core::CloseLog();
  ASSERT_TRUE(core::OpenLog(dir_));  // appends to the day's file
  core::WriteLog("again");
  core::CloseLog();
  EXPECT_EQ(ReadAll(path), "one\r\ntwo  three\r\nagain\r\n");
}

TEST_F(LogTest, OpenFailsForMissingDirectory) {
  EXPECT_FALSE(core::OpenLog(dir_ + "missing/"));
  EXPECT_FALSE(core::LoggingOn());
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  ASSERT_TRUE(core::OpenLog(dir_));
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  // Each thread writes its own length and letter, so a line mixed from two writes would fail the
  // exact match. The counts then show that no line was lost. The flush after every 100 lines mixes
  // flushes in with other threads' writes.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string body(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        core::WriteLog("T" + std::to_string(t) + " " + body);
        if (i % 100 == 0) core::FlushLog();
      }
    });
  for (auto& t : threads) t.join();
  std::string path = core::LogFilePath();
  core::CloseLog();
  std::istringstream in(ReadAll(path));
  int counts[kThreads] = {};
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    int t = line[1] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(line, "T" + std::to_string(t) + " " + std::string(200 + t * 37, static_cast<char>('a' + t)));
    ++counts[t];
  }
  for (int c : counts) EXPECT_EQ(c, kLines);
}

}  // namespace
