// The daily log file. Every line reaches the file whole: writes and flushes
// from all threads are serialised.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Opens (appending) logDirectory + "yyyy-mm-dd.log" for today's local date;
// when that fails, creates it. Logging is on only if the open succeeded.
bool OpenLog(const std::string& logDirectory);
// Writes the line and CR LF when logging is on; drops it otherwise. CR, LF
// and NUL inside the line (client text) are written as blanks.
void WriteLog(std::string_view line);
void FlushLog();
void CloseLog();
bool LoggingOn();
// Full path of the open log file, empty when logging is off.
std::string LogFilePath();

// The local time as "yyyy-mm-dd hh:mm:ss" (no trailing blank).
std::string LogTimestamp();

}  // namespace core
