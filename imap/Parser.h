// The IMAP command parser (RFC 3501 with the extensions the server offers):
// a command arrives as lines and literals, and is parsed whole into a
// Command. Nothing here reads sockets or the store.
//
// A command's parts: its first line (without CR LF), and for every literal
// ("{n}" or, with LITERAL+, "{n+}" at the end of a line) the literal's bytes
// and the line that follows them. The framing (what a line ending in a
// literal asks for, and whether that literal is APPEND's message) is here
// too, so the server and the fuzz target frame input the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imap {

// "1:4,7,9:*": ranges of message numbers or UIDs; 0 stands for "*" (the
// largest in use).
struct SequenceSet {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // as given: first may be above last
  bool Contains(uint32_t n, uint32_t largest) const;
};

struct Section {
  enum class Text { kNone, kHeader, kHeaderFields, kHeaderFieldsNot, kText, kMime };
  std::vector<uint32_t> part;  // "1.2.3"; empty: the whole message
  Text text = Text::kNone;
  std::vector<std::string> fields;  // HEADER.FIELDS (...), upper case
};

struct FetchItem {
  enum class Kind {
    kFlags,
    kInternalDate,
    kRfc822Size,
    kEnvelope,
    kBody,           // BODY without a section: the structure without extensions
    kBodyStructure,
    kUid,
    kSection,        // BODY[...] and BODY.PEEK[...]
    kRfc822,         // RFC822: BODY[] that sets \Seen
    kRfc822Header,   // RFC822.HEADER: BODY.PEEK[HEADER]
    kRfc822Text,     // RFC822.TEXT: BODY[TEXT] that sets \Seen
  };
  Kind kind = Kind::kFlags;
  bool peek = false;
  Section section;
  std::optional<std::pair<uint32_t, uint32_t>> partial;  // <offset.length>
};

// A search key; a list of keys (the program, or a parenthesized list) is
// kAnd.
struct SearchKey {
  enum class Kind {
    kAnd, kOr, kNot,
    kAll, kSequence, kUid,
    kFlag, kNoFlag,          // flag: the bit of kFlag...
    kNew, kOld, kRecent,
    kFrom, kTo, kCc, kBcc, kSubject, kHeader, kBody, kText,
    kBefore, kOn, kSince, kSentBefore, kSentOn, kSentSince,
    kLarger, kSmaller,
    kKeyword, kUnkeyword,    // keywords are never set here
  };
  Kind kind = Kind::kAll;
  std::vector<SearchKey> children;
  SequenceSet sequence;
  uint32_t flag = 0;
  std::string field;  // HEADER's field name
  std::string text;   // the string searched for
  int64_t date = 0;   // days since 1970-01-01
  uint64_t size = 0;
};

// Message flags as the parser names them (the store's numbers).
enum Flag : uint32_t {
  kSeen = 0x01,
  kAnswered = 0x02,
  kFlagged = 0x04,
  kDeleted = 0x08,
  kDraft = 0x10,
  kForwarded = 0x20,  // the keyword $Forwarded
};
// The flag a word names (\Seen, $Forwarded, in any case), 0 for others.
uint32_t FlagNamed(std::string_view word);

struct Command {
  std::string tag;
  std::string name;  // upper case; after UID: the command UID applies to
  bool uid = false;
  // Mailbox names, user names, passwords, patterns... in their order.
  std::vector<std::string> strings;
  // ENABLE's capabilities, STATUS's items, LIST's options, AUTHENTICATE's
  // mechanism and initial response: upper case.
  std::vector<std::string> atoms;
  std::vector<std::string> returnOptions;  // LIST ... RETURN (...)
  SequenceSet sequence;
  std::vector<FetchItem> fetch;
  // STORE: +FLAGS / -FLAGS / FLAGS, .SILENT; APPEND's flags too.
  enum class StoreMode { kReplace, kAdd, kRemove } storeMode = StoreMode::kReplace;
  bool silent = false;
  uint32_t flags = 0;
  std::vector<std::string> keywords;  // flags without a meaning here
  std::optional<int64_t> dateTime;    // APPEND: seconds since 1970
  SearchKey search;
  bool searchUtf8 = false;
  std::vector<std::pair<std::string, std::string>> id;  // ID's fields
};

struct ParseResult {
  std::optional<Command> command;
  std::string tag;    // known even when the rest is bad ("*" when none)
  std::string error;  // for the BAD reply
};

// Parses one complete command from its parts (see above). The part at index
// spooled is APPEND's message, kept elsewhere (its text here is empty).
ParseResult ParseCommand(const std::vector<std::string>& parts, size_t spooled = SIZE_MAX);

// --------------------------------------------------------------- framing

// A literal announced at the end of a line.
struct LiteralMarker {
  uint64_t size = 0;
  bool synchronizing = true;  // "{n}": the client waits for "+"
};
// The marker at the end of a line, if any.
std::optional<LiteralMarker> MarkerAtEnd(std::string_view line);

// Whether the literal the last line announced is APPEND's message (stored
// in a file, bounded by the message size) or any other string (held, and
// bounded like a line).
enum class LiteralRole { kString, kMessage };
LiteralRole RoleOfNextLiteral(const std::vector<std::string>& parts);

// The tag of a command's first line, as far as it is one ("*" otherwise).
std::string TagOf(std::string_view firstLine);

// Puts a command's parts together from a connection's input. Input gives
// complete lines (TakeRawLine: without CR LF, nullopt while none is
// complete) and bytes (TakeBytes(n): at most n of those held). APPEND's
// message goes to spool(bytes) piece by piece instead of into the parts.
class CommandFramer {
 public:
  struct Limits {
    size_t maxString = 64 * 1024;  // a literal other than APPEND's message
    uint64_t maxMessage = 0;       // APPEND's message
    size_t maxCommand = 1024 * 1024;  // lines and string literals of one command
  };
  enum class Step {
    kMore,      // waiting for input
    kCommand,   // Parts() hold a complete command
    kContinue,  // a synchronizing literal is accepted: send "+", then read on
    kTooBig,    // a synchronizing literal is refused: answer the tag NO [TOOBIG]; the command is dropped
    kAbort,     // a literal the client sends unasked is too big: the connection must end unread
  };

  explicit CommandFramer(Limits limits) : limits_(limits) {}

  template <typename Input, typename Spool>
  Step Next(Input& input, Spool&& spool);

  const std::vector<std::string>& Parts() const { return parts_; }
  size_t Spooled() const { return spooled_; }
  // Whether a command is under way (some of it has arrived).
  bool Started() const { return !parts_.empty(); }
  std::string Tag() const { return parts_.empty() ? std::string("*") : TagOf(parts_[0]); }
  void Reset() {
    parts_.clear();
    spooled_ = SIZE_MAX;
    literalLeft_ = 0;
    held_ = 0;
  }

 private:
  // A line ending in a literal marker: the literal is checked against the
  // limits before a byte of it is read.
  Step Announce(const LiteralMarker& marker);

  Limits limits_;
  std::vector<std::string> parts_;
  size_t spooled_ = SIZE_MAX;
  uint64_t literalLeft_ = 0;
  size_t held_ = 0;  // bytes of parts_
};

template <typename Input, typename Spool>
CommandFramer::Step CommandFramer::Next(Input& input, Spool&& spool) {
  constexpr size_t kPiece = 64 * 1024;
  for (;;) {
    while (literalLeft_ > 0) {
      std::string bytes = input.TakeBytes(static_cast<size_t>(std::min<uint64_t>(literalLeft_, kPiece)));
      if (bytes.empty()) return Step::kMore;
      literalLeft_ -= bytes.size();
      if (spooled_ == parts_.size() - 1) {
        spool(std::string_view(bytes));
      } else {
        held_ += bytes.size();
        parts_.back() += bytes;
      }
    }
    std::optional<std::string> line = input.TakeRawLine();
    if (!line) return Step::kMore;
    held_ += line->size();
    parts_.push_back(std::move(*line));
    const std::optional<LiteralMarker> marker = MarkerAtEnd(parts_.back());
    if (!marker) return Step::kCommand;
    const Step step = Announce(*marker);
    if (step != Step::kMore) return step;
  }
}

// Dates: "17-Jul-1996 02:44:25 -0700" (APPEND, INTERNALDATE) and
// "17-Jul-1996" (SEARCH).
std::optional<int64_t> ParseDateTime(std::string_view text);
std::optional<int64_t> ParseDate(std::string_view text);  // days since 1970
std::string FormatDateTime(int64_t seconds);               // in UTC ("+0000")

}  // namespace imap
