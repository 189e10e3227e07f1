// The MIME structure of a message as IMAP shows it: its parts and their
// places in the message (for BODY[section]), BODYSTRUCTURE and ENVELOPE.
// The message is fed in pieces of any size and never held: each part keeps
// its header (up to a bound), its offsets and its line count. Offsets are in
// the message's CR LF form, the bytes the server sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/Parser.h"

namespace imap {

struct MimePart {
  int64_t headerStart = 0;
  int64_t bodyStart = -1;  // -1 while its header is being read
  int64_t end = -1;        // -1 while it is open
  int64_t lines = 0;       // lines of the body
  std::string header;      // as sent, with its line ends; cut at kMaxHeader
  std::string type = "text", subtype = "plain";
  std::vector<std::pair<std::string, std::string>> parameters;
  std::vector<MimePart> children;  // multipart: its parts; message/rfc822: the message inside
  bool partsDone = false;          // a multipart's closing boundary was read

  bool IsMultipart() const { return type == "multipart"; }
  bool IsMessage() const { return type == "message" && subtype == "rfc822"; }
  int64_t BodySize() const { return end - bodyStart; }
};

class MimeScanner {
 public:
  static constexpr size_t kMaxHeader = 64 * 1024;
  static constexpr size_t kMaxParts = 5000;
  static constexpr size_t kMaxDepth = 40;

  // Only the top header wanted: Done() once it is complete.
  explicit MimeScanner(bool headerOnly = false);
  MimeScanner(const MimeScanner&) = delete;
  MimeScanner& operator=(const MimeScanner&) = delete;
  void Feed(std::string_view piece);
  // The whole message was fed.
  void Finish();
  bool Done() const { return done_; }
  const MimePart& Root() const { return root_; }

 private:
  void Line(std::string_view head, int64_t start, int64_t length, bool terminated);
  void CountLine(int64_t start);
  static std::string Boundary(const MimePart& part);
  void EndHeader(MimePart& part, int64_t bodyStart);
  void Close(size_t depth, int64_t end);
  MimePart& Current();

  MimePart root_;
  std::vector<MimePart*> stack_;  // the open parts, outermost first
  std::string head_;              // the first bytes of the line being read
  int64_t lineStart_ = 0;
  int64_t offset_ = 0;
  bool afterCr_ = false;
  bool headerOnly_;
  bool done_ = false;
  size_t parts_ = 1;
};

// Values of a header's fields with this name (any case), unfolded.
std::vector<std::string> HeaderValues(std::string_view header, std::string_view name);
// The header's lines whose field names are (or, with exclude, are not) in
// names (upper case), followed by the blank line.
std::string HeaderFields(std::string_view header, const std::vector<std::string>& names, bool exclude);
// A header value with RFC 2047 encoded words decoded to UTF-8 (UTF-8,
// US-ASCII and ISO-8859-1 words; others are left as they are).
std::string DecodeWords(std::string_view value);

// An IMAP string: quoted, or a literal when the text needs one.
std::string ImapString(std::string_view text);
std::string NString(const std::optional<std::string>& text);

std::string Envelope(const MimePart& message);
std::string BodyStructure(const MimePart& part, bool extensions);

// What BODY[section] sends: a range of the message, or (HEADER.FIELDS) a
// text made from a header. nullopt when the message has no such part.
struct SectionSource {
  int64_t start = 0;
  int64_t end = 0;
  std::optional<std::string> text;
};
std::optional<SectionSource> ResolveSection(const MimePart& message, const Section& section);

// Days since 1970 of a Date: header ("Tue, 1 Jul 2003 10:52:37 +0200"),
// in the date's own zone as SENTON and its kin compare; nullopt when it
// cannot be read.
std::optional<int64_t> SentDate(std::string_view header);

}  // namespace imap
