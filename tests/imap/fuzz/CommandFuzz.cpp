// libFuzzer target: a byte stream, cut at varying points, framed into IMAP
// commands (lines, literals of both kinds, APPEND's spooled message) and
// parsed, as the server frames and parses a connection's input; a refused
// literal drops its command and framing goes on, an unasked one too big
// ends the stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imap/Parser.h"
#include "tests/fuzz/FuzzChunks.h"

namespace {

class Input {
 public:
  void Append(std::string_view bytes) { held_.append(bytes); }
  std::optional<std::string> TakeRawLine() {
    const size_t end = held_.find("\r\n");
    if (end == std::string::npos || end > kMaxLine) return std::nullopt;
    std::string line = held_.substr(0, end);
    held_.erase(0, end + 2);
    return line;
  }
  std::string TakeBytes(size_t n) {
    std::string bytes = held_.substr(0, n);
    held_.erase(0, bytes.size());
    return bytes;
  }
  bool OverBound() const { return held_.find("\r\n") == std::string::npos && held_.size() > kMaxLine + 2; }

 private:
  static constexpr size_t kMaxLine = 4096;
  std::string held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imap::CommandFramer framer({256, 4096, 8192});
  Input input;
  size_t spooled = 0;
  fuzzing::Chunks chunks(data, size);
  while (!chunks.Done()) {
    input.Append(chunks.Next());
    for (bool more = true; more;) {
      switch (framer.Next(input, [&](std::string_view bytes) { spooled += bytes.size(); })) {
        case imap::CommandFramer::Step::kMore:
          more = false;
          break;
        case imap::CommandFramer::Step::kContinue:
          break;
        case imap::CommandFramer::Step::kTooBig:
          framer.Reset();
          break;
        case imap::CommandFramer::Step::kAbort:
          return 0;
        case imap::CommandFramer::Step::kCommand: {
          const imap::ParseResult parsed = imap::ParseCommand(framer.Parts(), framer.Spooled());
          if (parsed.command && parsed.command->sequence.Contains(7, 9)) spooled = 0;
          framer.Reset();
          break;
        }
      }
    }
    if (input.OverBound()) return 0;
  }
  return 0;
}
