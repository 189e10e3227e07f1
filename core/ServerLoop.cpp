/*
 * Splits buffered input into CR LF lines no longer than the bound, and restarts a server thread
 * after a failure. Each taker finds the first CR LF, returns the text before it, and erases the
 * line with its terminator.
 */
#include "core/ServerLoop.h"

#include "core/TextUtil.h"

namespace core {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::optional<LineInput::Line> LineInput::TakeLine() {
  size_t end = held_.find(kLineEnd);
  if (end == std::string::npos || end > maxLine_) return std::nullopt;
  std::string_view line(held_.data(), end);
  size_t blank = line.find(' ');
  Line taken{LowerCase(line.substr(0, blank)),
             blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1))};
  held_.erase(0, end + kLineEnd.size());
  return taken;
}

std::optional<std::string> LineInput::TakeRawLine() {
  size_t end = held_.find(kLineEnd);
  if (end == std::string::npos || end > maxLine_) return std::nullopt;
  std::string line = held_.substr(0, end);
  held_.erase(0, end + kLineEnd.size());
  return line;
}

std::string LineInput::TakeBytes(size_t n) {
  std::string bytes = held_.substr(0, n);
  held_.erase(0, bytes.size());
  return bytes;
}

bool LineInput::HasLine() const { return held_.find(kLineEnd) != std::string::npos; }

bool LineInput::OverBound() const {
  size_t end = held_.find(kLineEnd);
  // Before any CR LF has arrived, the input counts as over only once the held bytes exceed the
  // bound plus the two terminator bytes; with bound 10, that is at 13 bytes.
  return end == std::string::npos ? held_.size() > maxLine_ + kLineEnd.size() : end > maxLine_;
}

void RespawnAfterFailure(const ServerVariant& v) {
  // Waits up to three respawnWaitMs periods and returns without respawning as soon as the stop
  // event is set.
  for (int i = 0; i < 3; ++i)
    if (StopEvent().Wait(v.recovery.respawnWaitMs)) return;
  WriteLog(v.texts.respawn);
  if (v.recovery.respawn) v.recovery.respawn();
}

}  // namespace core
