// Input for the command framer in tests and fuzz targets: bytes appended as
// they arrive, taken as CR LF lines or as counted bytes, as the server's
// line input gives them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace imaptest {

class HeldInput {
 public:
  void Append(std::string_view bytes) { held_.append(bytes); }
  std::optional<std::string> TakeRawLine() {
    const size_t end = held_.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string line = held_.substr(0, end);
    held_.erase(0, end + 2);
    return line;
  }
  std::string TakeBytes(size_t n) {
    std::string bytes = held_.substr(0, n);
    held_.erase(0, bytes.size());
    return bytes;
  }
  size_t Size() const { return held_.size(); }
  bool HasLine() const { return held_.find("\r\n") != std::string::npos; }

 private:
  std::string held_;
};

}  // namespace imaptest
