/*
 * Keeps one process-wide log file and its path behind a single mutex. OpenLog picks the file from
 * the local date, WriteLog and FlushLog act only while it is open, and CloseLog turns logging off
 * until the next OpenLog. Every function takes the same lock, so the file pointer and the path
 * always change together.
 */
#include "core/Log.h"

#include <cstdio>
#include <mutex>

#include "platform/Clock.h"

namespace core {
namespace {

std::mutex logMutex;
std::FILE* logFile = nullptr;
std::string logPath;

}  // namespace

bool OpenLog(const std::string& logDirectory) {
  std::lock_guard lock(logMutex);
  // An open log is kept as it is, so a later call, even on a new date or with another directory,
  // goes on writing to the first file.
  if (logFile) return true;
  std::string path = logDirectory + platform::FormatDate(platform::LocalNow()) + ".log";
  logFile = std::fopen(path.c_str(), "ab");
  if (!logFile) logFile = std::fopen(path.c_str(), "wb");
  if (logFile) logPath = path;
  return logFile != nullptr;
}

void WriteLog(std::string_view line) {
  std::string text(line);
  // The line is cleaned before the lock is taken, so the lock covers only the write itself.
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  text += "\r\n";
  std::lock_guard lock(logMutex);
  if (logFile) std::fwrite(text.data(), 1, text.size(), logFile);
}

void FlushLog() {
  std::lock_guard lock(logMutex);
  if (logFile) std::fflush(logFile);
}

void CloseLog() {
  std::lock_guard lock(logMutex);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
  logPath.clear();
}

bool LoggingOn() {
  std::lock_guard lock(logMutex);
  return logFile != nullptr;
}

std::string LogFilePath() {
  std::lock_guard lock(logMutex);
  return logPath;
}

std::string LogTimestamp() { return platform::FormatTimestamp(platform::LocalNow()); }

}  // namespace core
