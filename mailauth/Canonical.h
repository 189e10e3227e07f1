// The text forms DKIM works on (RFC 6376 3.2, 3.4): tag=value lists, the
// fields of a header block, and the "simple" and "relaxed" canonical forms
// of header fields and of a body, the body's fed in pieces as it arrives.
// Everything here reads untrusted text: no bound is assumed beyond the
// string given, and nothing is kept but what the caller hands in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailauth {

// One tag of a tag list: its name and its value with the folding white
// space around it removed (inner white space stays).
struct Tag {
  std::string name;
  std::string value;
};

// A tag list (RFC 6376 3.2): tags separated by ";", one more ";" allowed
// at the end. nullopt when a tag name is not ALPHA *(ALPHA / DIGIT / "_"),
// a "=" is missing, a value holds a character outside VALCHAR and white
// space, or a name repeats.
std::optional<std::vector<Tag>> ParseTagList(std::string_view text);
const Tag* FindTag(const std::vector<Tag>& tags, std::string_view name);

// The value with every space, tab, CR and LF taken out (base64 in b=, bh=, p=).
std::string WithoutWhiteSpace(std::string_view value);
// Base64 that may be folded; nullopt when it is not base64.
std::optional<std::string> DecodeFoldedBase64(std::string_view value);

// One field of a header block: its name and the whole field as it stands,
// folded lines and the final CR LF included.
struct HeaderField {
  std::string_view name;
  std::string_view raw;
};

// The fields of a header block (the text before the empty line, CR LF
// line ends). A line that begins with a space or a tab continues the field
// before it; a line without a colon is a field whose name is the whole line.
std::vector<HeaderField> SplitHeader(std::string_view header);
// The field's value: everything after the first colon, unfolded is not done.
std::string_view FieldValue(const HeaderField& field);
// The value with CR LF pairs before white space removed (RFC 5322 unfolding).
std::string Unfold(std::string_view value);

enum class Canonicalization : uint8_t { kSimple, kRelaxed };

// The field in the canonical form: simple keeps it as it is; relaxed lowers
// the name, unfolds, turns white space runs into one space, drops white
// space at the ends of the value and around the colon, ends with CR LF.
std::string CanonicalHeader(const HeaderField& field, Canonicalization c);

// A body in canonical form, fed as it arrives; Finish gives what is left.
// Empty lines at the end are dropped; simple makes an empty body one CR LF,
// relaxed leaves it empty (RFC 6376 3.4.3, 3.4.4 with erratum 1384). The
// output goes to the sink as it is made, at most limit bytes of it.
class BodyCanonicalizer {
 public:
  using Sink = std::function<void(std::string_view)>;
  BodyCanonicalizer(Canonicalization c, Sink sink, uint64_t limit = UINT64_MAX);
  void Feed(std::string_view bytes);
  void Finish();
  // Canonical bytes made so far (passed to the sink or cut by the limit).
  uint64_t Length() const { return length_; }

 private:
  void Emit(std::string_view bytes);
  void FlushHeldLines();

  Canonicalization c_;
  Sink sink_;
  uint64_t limit_;
  uint64_t length_ = 0;
  uint64_t heldLines_ = 0;  // empty lines not yet known to be inside the body
  bool heldCr_ = false;     // a CR that may begin a CR LF
  bool heldSpace_ = false;  // relaxed: white space not yet known to be inside a line
  bool lineOpen_ = false;   // something of the current line was given out
  bool anyContent_ = false;
  std::string out_;
};

// Takes the data of a message as SMTP carries it (lines beginning with "."
// doubled, the terminating "." line included or not) in pieces, and passes
// the message as the receiver rebuilds it: the header block (up to a
// bound) and then the body, in pieces.
class MessageReader {
 public:
  explicit MessageReader(size_t headerBound = 1 << 20);
  // Wire: undoes dot-stuffing; the final "." line, when it comes, is not
  // part of the message. Plain: the bytes are the message.
  void FeedWire(std::string_view wire);
  void FeedPlain(std::string_view bytes);
  // The end of the message: a header block without an empty line after it
  // is the whole header, and the body is empty.
  void Finish();
  bool HeaderDone() const { return headerDone_; }
  // The header block without its empty line (each field ends CR LF).
  const std::string& Header() const { return header_; }
  // More header than the bound: the header was cut and is not complete.
  bool HeaderTooLong() const { return headerTooLong_; }
  // Called with each piece of the body once the header is done.
  void OnBody(std::function<void(std::string_view)> body) { body_ = std::move(body); }
  // Called once, when the header is done (before any body byte).
  void OnHeader(std::function<void()> header) { onHeader_ = std::move(header); }

 private:
  void TakeContent(std::string_view bytes);

  size_t bound_;
  std::string header_;
  bool headerDone_ = false;
  bool headerTooLong_ = false;
  enum class Wire : uint8_t { kLineStart, kInLine, kDot, kDotCr, kEnded };
  Wire wire_ = Wire::kLineStart;
  bool prevCr_ = false;
  std::string unstuffed_;
  std::function<void(std::string_view)> body_;
  std::function<void()> onHeader_;
};

}  // namespace mailauth
