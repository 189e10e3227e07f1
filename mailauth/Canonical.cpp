/*
 * Parses DKIM tag lists, splits a header block into fields, and makes the simple and relaxed
 * canonical forms of header fields and of a body. SplitHeader returns string_views into the
 * caller's text, so the fields are valid only while that text lives; FieldValue, Unfold and
 * CanonicalHeader work on them. BodyCanonicalizer is a state machine that holds back a possible
 * CR, pending white space and empty lines until later bytes show whether they stay. It batches its
 * output and hands it to the sink in pieces of 16384 bytes or more, and the rest at Finish.
 * MessageReader undoes dot-stuffing, collects the header up to a bound and passes the later bytes
 * to the body callback.
 */
#include "mailauth/Canonical.h"

#include <algorithm>

#include "core/TextUtil.h"

namespace mailauth {
namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }
bool IsFws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// VALCHAR: the printable characters but ";".
bool IsValueChar(char c) { return (c >= 0x21 && c <= 0x3A) || (c >= 0x3C && c <= 0x7E); }

std::string_view Trimmed(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsFws(text[start])) ++start;
  size_t end = text.size();
  while (end > start && IsFws(text[end - 1])) --end;
  return text.substr(start, end - start);
}

bool ValidTagName(std::string_view name) {
  if (name.empty() || !IsAlpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; });
}

}  // namespace

std::optional<std::vector<Tag>> ParseTagList(std::string_view text) {
  std::vector<Tag> tags;
  size_t at = 0;
  // Traced: "" yields an empty list; "a=1" pushes its tag and breaks at the end; "a=1;" pushes,
  // then finds an empty final tag and breaks, so at never passes the end.
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view tag = text.substr(at, end - at);
    at = end + 1;
    if (Trimmed(tag).empty()) {
      if (end == text.size()) break;  // a final ";" (or an empty list)
      return std::nullopt;            // ";;": an empty tag in the middle
    }
    size_t equals = tag.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view name = Trimmed(tag.substr(0, equals));
    std::string_view value = Trimmed(tag.substr(equals + 1));
    if (!ValidTagName(name)) return std::nullopt;
    // Folding white space is allowed inside a value, so a folded base64 b= passes as long as it
    // holds no control or non-ASCII byte.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return IsValueChar(c) || IsFws(c); }))
      return std::nullopt;
    // A repeated name, as in "a=1; a=2", rejects the whole list. Names are compared with case.
    if (FindTag(tags, name)) return std::nullopt;
    tags.push_back({std::string(name), std::string(value)});
    if (end == text.size()) break;
  }
  return tags;
}

// Returns a pointer into tags, valid while the vector is unchanged; nullptr when no tag has that
// exact name.
const Tag* FindTag(const std::vector<Tag>& tags, std::string_view name) {
  for (const Tag& tag : tags)
    if (tag.name == name) return &tag;
  return nullptr;
}

std::string WithoutWhiteSpace(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (!IsFws(c)) out += c;
  return out;
}

std::optional<std::string> DecodeFoldedBase64(std::string_view value) {
  std::string bytes;
  // White space is taken out first, so base64 folded over several lines decodes as one run.
  if (!core::DecodeBase64(WithoutWhiteSpace(value), bytes)) return std::nullopt;
  return bytes;
}

// ------------------------------------------------------------ header fields

std::vector<HeaderField> SplitHeader(std::string_view header) {
  std::vector<HeaderField> fields;
  size_t start = 0;
  while (start < header.size()) {
    // The field runs to the CR LF that is not followed by white space.
    size_t end = start;
    for (;;) {
      // A CR LF followed by a space or tab is a fold and the field goes on; "a: 1\r\n 2\r\nb: 3"
      // splits into "a: 1\r\n 2\r\n" and "b: 3".
      size_t crlf = header.find("\r\n", end);
      // Text with no final CR LF ends its last field at the end of the text.
      if (crlf == std::string_view::npos) {
        end = header.size();
        break;
      }
      end = crlf + 2;
      if (end >= header.size() || !IsWsp(header[end])) break;
    }
    std::string_view raw = header.substr(start, end - start);
    size_t colon = raw.find(':');
    // Only spaces and tabs are trimmed from the name, so a line with no colon keeps its CR LF in
    // the name.
    std::string_view name = colon == std::string_view::npos ? raw : raw.substr(0, colon);
    while (!name.empty() && IsWsp(name.back())) name.remove_suffix(1);
    fields.push_back({name, raw});
    start = end;
  }
  return fields;
}

std::string_view FieldValue(const HeaderField& field) {
  size_t colon = field.raw.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = field.raw.substr(colon + 1);
  // Only the final CR LF is removed; the CR LFs of folds stay for Unfold.
  if (value.ends_with("\r\n")) value.remove_suffix(2);
  return value;
}

std::string Unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // "a\r\n b" becomes "a b". A CR LF at the very end is also removed.
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n' &&
        (i + 2 == value.size() || IsWsp(value[i + 2]))) {
      ++i;
      continue;
    }
    out += value[i];
  }
  return out;
}

std::string CanonicalHeader(const HeaderField& field, Canonicalization c) {
  if (c == Canonicalization::kSimple) {
    std::string raw(field.raw);
    if (!raw.ends_with("\r\n")) raw += "\r\n";
    return raw;
  }
  // SplitHeader has already trimmed white space before the colon, so lowering the name is all that
  // is left to do for it.
  std::string out = core::LowerCase(field.name);
  out += ':';
  std::string value = Unfold(FieldValue(field));
  // space marks a pending run of white space, and started keeps a leading run out. A run at the
  // end is never written, so " a \t b " becomes "a b".
  bool space = false;
  bool started = false;
  for (char ch : value) {
    if (ch == '\r' || ch == '\n') {
      // A CR or LF left after unfolding (one not before white space) is
      // not white space; it stays as it is.
    } else if (IsWsp(ch)) {
      space = true;
      continue;
    }
    if (space && started) out += ' ';
    space = false;
    started = true;
    out += ch;
  }
  out += "\r\n";
  return out;
}

// ------------------------------------------------------------ bodies

BodyCanonicalizer::BodyCanonicalizer(Canonicalization c, Sink sink, uint64_t limit)
    : c_(c), sink_(std::move(sink)), limit_(limit) {}

void BodyCanonicalizer::Emit(std::string_view bytes) {
  // Bytes beyond limit_ are dropped, but feeding may go on; length_ stays at limit_ from then on.
  if (length_ >= limit_) return;
  uint64_t room = limit_ - length_;
  if (bytes.size() > room) bytes = bytes.substr(0, static_cast<size_t>(room));
  length_ += bytes.size();
  out_.append(bytes);
  if (out_.size() >= 16384) {
    sink_(out_);
    out_.clear();
  }
}

void BodyCanonicalizer::FlushHeldLines() {
  // Held empty lines turn out to be inside the body once content follows them, so each one goes
  // out as CR LF.
  for (; heldLines_ > 0; --heldLines_) Emit("\r\n");
}

void BodyCanonicalizer::Feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char ch = bytes[i];
    if (heldCr_) {
      heldCr_ = false;
      if (ch == '\n') {
        // The end of a line: it is held until something follows it, so
        // that empty lines at the end of the body fall away.
        heldSpace_ = false;
        // A line with content is closed at once, and any white space pending before its end is
        // dropped. An empty line is only counted, so "a\r\n\r\n\r\n" ends as "a\r\n" after Finish.
        if (lineOpen_) {
          Emit("\r\n");
          lineOpen_ = false;
        } else {
          ++heldLines_;
        }
        continue;
      }
      // A CR that does not end a line is an ordinary character.
      FlushHeldLines();
      // In relaxed mode, a run of white space before a lone CR becomes one space.
      if (heldSpace_) Emit(" ");
      heldSpace_ = false;
      Emit("\r");
      lineOpen_ = anyContent_ = true;
    }
    if (ch == '\r') {
      heldCr_ = true;
      continue;
    }
    // In relaxed mode, a run of spaces and tabs becomes one pending space. It is written only when
    // something other than a line end follows.
    if (c_ == Canonicalization::kRelaxed && IsWsp(ch)) {
      heldSpace_ = true;
      continue;
    }
    FlushHeldLines();
    if (heldSpace_) Emit(" ");
    heldSpace_ = false;
    // Runs of ordinary characters go out together.
    size_t run = i + 1;
    while (run < bytes.size() && bytes[run] != '\r' && !(c_ == Canonicalization::kRelaxed && IsWsp(bytes[run])))
      ++run;
    Emit(bytes.substr(i, run - i));
    // The for loop adds one, so the next pass starts at the CR or white space that ended the run.
    i = run - 1;
    lineOpen_ = anyContent_ = true;
  }
}

void BodyCanonicalizer::Finish() {
  if (heldCr_) {
    // A CR at the very end ends no line.
    FlushHeldLines();
    if (heldSpace_) Emit(" ");
    Emit("\r");
    heldCr_ = heldSpace_ = false;
    lineOpen_ = anyContent_ = true;
  }
  heldSpace_ = false;
  // A last line with no line end still gets a CR LF.
  if (lineOpen_) Emit("\r\n");
  // Simple canonicalization: an empty body is one CR LF; relaxed leaves it
  // empty.
  if (!anyContent_ && c_ == Canonicalization::kSimple) Emit("\r\n");
  // Empty lines still held at the end are dropped, not written.
  heldLines_ = 0;
  if (!out_.empty()) sink_(out_);
  out_.clear();
}

// ------------------------------------------------------------ messages

MessageReader::MessageReader(size_t headerBound) : bound_(headerBound) {}

void MessageReader::FeedWire(std::string_view wire) {
  // unstuffed_ holds this call's output only. The wire_ and prevCr_ states carry over, so a "." or
  // a CR split between pieces is still read right.
  unstuffed_.clear();
  for (char ch : wire) {
    // Once the end line is seen, any further bytes, including the rest of this piece, are ignored.
    if (wire_ == Wire::kEnded) break;
    // "..x" gives ".x", and ".x" gives "x".
    if (wire_ == Wire::kLineStart && ch == '.') {
      wire_ = Wire::kDot;  // the first "." of a line is never part of the message
      continue;
    }
    if (wire_ == Wire::kDot && ch == '\r') {
      wire_ = Wire::kDotCr;
      continue;
    }
    if (wire_ == Wire::kDotCr) {
      if (ch == '\n') {
        wire_ = Wire::kEnded;  // "." alone: the end of the data
        break;
      }
      // A dot, then a CR, then anything but LF: the dot stays dropped and the CR is put back
      // before that character.
      unstuffed_ += '\r';
      prevCr_ = true;
    }
    unstuffed_ += ch;
    // Only a CR LF pair starts a new line, so a dot after a bare LF is kept.
    wire_ = ch == '\n' && prevCr_ ? Wire::kLineStart : Wire::kInLine;
    prevCr_ = ch == '\r';
  }
  TakeContent(unstuffed_);
}

void MessageReader::FeedPlain(std::string_view bytes) { TakeContent(bytes); }

void MessageReader::TakeContent(std::string_view bytes) {
  if (bytes.empty()) return;
  if (headerDone_) {
    if (body_ && !headerTooLong_) body_(bytes);
    return;
  }
  // The search starts 3 bytes back so that a blank line split over pieces, such as "\r\n\r" then
  // "\n", is still found.
  size_t searchFrom = header_.size() >= 3 ? header_.size() - 3 : 0;
  header_.append(bytes);
  size_t blank;
  size_t bodyStart;
  // A message that starts with CR LF has an empty header, and its body starts right after.
  if (header_.starts_with("\r\n")) {
    blank = 0;
    bodyStart = 2;
  } else {
    blank = header_.find("\r\n\r\n", searchFrom);
    bodyStart = blank + 4;
    if (blank != std::string::npos) blank += 2;  // the last field keeps its CR LF
  }
  if (blank == std::string::npos) {
    // No blank line yet and past the bound: the header is cut, marked too long and done, and
    // onHeader_ runs. After that, no body bytes are passed on.
    if (header_.size() > bound_) {
      headerTooLong_ = headerDone_ = true;
      header_.resize(bound_);
      if (onHeader_) onHeader_();
    }
    return;
  }
  // Bytes already gathered after the blank line form the first piece of the body.
  std::string rest = header_.substr(bodyStart);
  header_.resize(blank);
  headerDone_ = true;
  // A header found whole but longer than the bound is cut the same way, and its body is held back.
  if (header_.size() > bound_) {
    headerTooLong_ = true;
    header_.resize(bound_);
  }
  if (onHeader_) onHeader_();
  if (body_ && !headerTooLong_ && !rest.empty()) body_(rest);
}

void MessageReader::Finish() {
  if (headerDone_) return;
  // A header with no blank line after it gets a CR LF so its last field ends like the others; an
  // empty header stays empty.
  if (!header_.empty() && !header_.ends_with("\r\n")) header_ += "\r\n";
  headerDone_ = true;
  if (onHeader_) onHeader_();
}

}  // namespace mailauth
