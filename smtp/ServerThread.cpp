/*
 * Splits complete command lines off a connection's received bytes.
 */
#include "smtp/ServerThread.h"

#include "core/TextUtil.h"

namespace server {

bool TakeLine(std::string& buffer, std::string& command, std::string& argument) {
  size_t end = buffer.find("\r\n");
  if (end == std::string::npos) return false;
  std::string_view line(buffer.data(), end);
  size_t blank = line.find(' ');
  command = core::LowerCase(line.substr(0, blank));
  // With no blank, the whole line is the command and the argument is empty.
  argument = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
  buffer.erase(0, end + 2);
  return true;
}

}  // namespace server
