// libFuzzer target: a byte stream, cut at varying points, framed into IMAP
// commands (lines, literals of both kinds, APPEND's spooled message) and
// parsed, as the server frames and parses a connection's input; a refused
// literal drops its command and framing goes on, an unasked one too big
// ends the stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imap/Parser.h"
#include "tests/imap/HeldInput.h"
#include "tests/fuzz/FuzzChunks.h"

namespace {

// Held bytes without a line end beyond a line's bound end the stream, as
// the server's loop ends the connection.
constexpr size_t kMaxLine = 4096;

class Input : public imaptest::HeldInput {
 public:
  bool OverBound() const { return !HasLine() && Size() > kMaxLine + 2; }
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
