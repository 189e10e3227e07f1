// libFuzzer target: the store's wire forms against a byte-at-a-time model.
// The input is a plain message; its SMTP form (dot-stuffed, ended by ".")
// must unstuff, in pieces of any size, to exactly the plain message as SMTP
// carries it, and the POP3 form made from that must be the model's, with
// the sizer agreeing byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailbox/WireForm.h"
#include "tests/fuzz/FuzzChunks.h"

namespace {

// Doubles a "." that starts a line; a line starts at the beginning and
// after every CR LF.
std::string Stuffed(std::string_view plain) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (lineStart && plain[i] == '.') out += '.';
    out += plain[i];
    lineStart = plain[i] == '\n' && i > 0 && plain[i - 1] == '\r';
  }
  return out;
}

// POP3's form: every LF a CR LF, a line's leading "." doubled (a line starts
// after every LF), and a final CR LF when the text does not end with LF.
std::string PopWire(std::string_view plain) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (lineStart && plain[i] == '.') out += '.';
    if (plain[i] == '\n' && (i == 0 || plain[i - 1] != '\r')) out += '\r';
    out += plain[i];
    lineStart = plain[i] == '\n';
  }
  if (!plain.empty() && !lineStart) out += "\r\n";
  return out;
}

bool EndsWithCrLf(std::string_view text) { return text.size() >= 2 && text.substr(text.size() - 2) == "\r\n"; }

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Chunks chunks(data, size);
  std::string_view input(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
  // SMTP data ends with CR LF "." CR LF: the CR LF belongs to the message.
  std::string plain(input);
  if (!plain.empty() && !EndsWithCrLf(plain)) plain += "\r\n";
  std::string smtp = Stuffed(plain) + ".\r\n";

  Check(mailbox::FromSmtpForm(smtp) == plain);
  mailbox::SmtpUnstuffer unstuffer;
  std::string pieces;
  fuzzing::Chunks cuts(data, size);
  for (size_t at = 0; at < smtp.size();) {
    size_t length = cuts.Done() ? smtp.size() - at : std::max<size_t>(cuts.Next().size(), 1);
    unstuffer.Feed(std::string_view(smtp).substr(at, length), pieces);
    at += length;
  }
  Check(unstuffer.Done() && pieces == plain);

  std::string wire = mailbox::ToWireForm(input);
  std::string model = PopWire(input);
  Check(wire == model);

  mailbox::WireSizer sizer;
  for (size_t at = 0; at < input.size();) {
    std::string_view piece = chunks.Done() ? input.substr(at) : input.substr(at, chunks.Next().size());
    if (piece.empty()) piece = input.substr(at, 1);
    sizer.Add(piece);
    at += piece.size();
  }
  Check(sizer.PlainSize() == static_cast<int64_t>(input.size()));
  Check(sizer.WireSize() == static_cast<int64_t>(model.size()));
  return 0;
}
