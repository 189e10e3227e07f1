/*
 * MimeScanner reads a message in pieces through Feed and splits it into lines. From these it
 * builds a tree of MimePart records, each holding its header text, the offsets of its header, body
 * and end, its line count and its Content-Type. Finish must follow the last piece: it hands on an
 * unterminated last line and closes every part still open. A stack of pointers tracks the open
 * parts, where a multipart opens a child at each boundary and a message/rfc822 part opens the
 * message it holds. The remaining functions parse header fields, parameters, addresses and encoded
 * words, and turn a finished tree into IMAP ENVELOPE and BODYSTRUCTURE text, header field lists,
 * FETCH section ranges and a sent date.
 */
#include "imap/Mime.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace imap {
namespace {

// Of a line, only this much is kept to compare with boundaries; a boundary
// is at most 70 characters (RFC 2046).
constexpr size_t kLineHead = 200;
constexpr std::string_view kCrLf = "\r\n";

std::string Lower(std::string_view text) {
  std::string lower(text);
  // Each byte is cast to unsigned char before tolower, so bytes of 0x80 and above are defined
  // input.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks, CR and LF from both ends.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// A field's value without its line ends (unfolded), trimmed.
std::string ValueOf(std::string_view field) {
  std::string value;
  // Takes everything after the first colon and drops CR and LF but keeps the folding blank. So
  // "Subject: a\r\n b\r\n" gives " a b", trimmed to "a b".
  for (char c : field.substr(field.find(':') + 1)) {
    if (c != '\r' && c != '\n') value += c;
  }
  return std::string(Trim(value));
}

// The header's fields in order: the name and the field as sent (ValueOf
// gives its value).
template <typename Visit>
void ForEachField(std::string_view header, Visit visit) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = at;
    // A field runs on over lines that start with a blank.
    for (;;) {
      // Each pass takes one more line; the field continues while the next line starts with a space
      // or tab.
      const size_t lf = header.find('\n', end);
      end = lf == std::string_view::npos ? header.size() : lf + 1;
      if (end >= header.size() || !IsBlank(header[end])) break;
    }
    std::string_view field = header.substr(at, end - at);
    at = end;
    const size_t colon = field.find(':');
    // Lines without a colon, or starting with one, are skipped. The visitor returns false to stop
    // the walk.
    if (colon == std::string_view::npos || colon == 0) continue;
    if (!visit(Trim(field.substr(0, colon)), field)) return;
  }
}

// ------------------------------------------------------------ parameters

// "text/plain; charset=utf-8; name=\"a b\"" into its value and parameters.
struct ParsedValue {
  // The value is the first token up to a semicolon. Parameters keep their order and have
  // lowercased names.
  std::string value;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Skips blanks and (nested) comments.
void SkipComments(std::string_view text, size_t& at) {
  while (at < text.size()) {
    if (IsBlank(text[at])) {
      ++at;
    } else if (text[at] == '(') {
      // depth counts nested parentheses, and a backslash skips the next character. A comment that
      // is never closed runs to the end of the text.
      int depth = 0;
      while (at < text.size()) {
        if (text[at] == '\\') {
          at += 2;
          continue;
        }
        if (text[at] == '(') ++depth;
        if (text[at] == ')' && --depth == 0) {
          ++at;
          break;
        }
        ++at;
      }
    } else {
      break;
    }
  }
}

std::string Token(std::string_view text, size_t& at, std::string_view stops) {
  SkipComments(text, at);
  std::string token;
  // A quoted string loses its quotes and backslashes and may contain stop characters. An unclosed
  // quote runs to the end.
  if (at < text.size() && text[at] == '"') {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) ++at;
      token += text[at];
    }
    if (at < text.size()) ++at;
    return token;
  }
  // An unquoted token ends at a stop character, a blank or a comment; at a stop character it is
  // empty.
  while (at < text.size() && stops.find(text[at]) == std::string_view::npos && !IsBlank(text[at]) && text[at] != '(') {
    token += text[at++];
  }
  return token;
}

// RFC 2231: "name*=utf-8''a%20b" and "name*0=..." continuations are joined
// and given under their plain name.
ParsedValue ParseValue(std::string_view text) {
  ParsedValue parsed;
  size_t at = 0;
  parsed.value = Token(text, at, ";");
  std::vector<std::pair<std::string, std::string>> raw;
  while (at < text.size()) {
    SkipComments(text, at);
    // Anything but a semicolon after the value is skipped one character at a time. Parameters
    // without '=' are dropped, and at most 50 are kept.
    if (at >= text.size() || text[at] != ';') {
      ++at;
      continue;
    }
    ++at;
    std::string name = Lower(Token(text, at, "=;"));
    SkipComments(text, at);
    if (at >= text.size() || text[at] != '=') continue;
    ++at;
    std::string value = Token(text, at, ";");
    if (!name.empty() && raw.size() < 50) raw.emplace_back(std::move(name), std::move(value));
  }
  for (auto& [name, value] : raw) {
    // The base name is the part before the first star. A name ending in a star is percent-decoded,
    // and every piece is appended to the first earlier parameter of the same base, in the order of
    // appearance, so title*0="a"; title*1="b" gives title=ab.
    const size_t star = name.find('*');
    if (star == std::string::npos) {
      parsed.parameters.emplace_back(name, value);
      continue;
    }
    std::string base = name.substr(0, star);
    if (name.back() == '*') {  // encoded: charset'language'%xx
      // The text after the second quote is decoded; with fewer than two quotes the whole value is.
      // The charset is not used, so the decoded bytes are kept as they are, "a%20b" giving "a b".
      const size_t second = value.find('\'', value.find('\'') + 1);
      std::string decoded;
      const std::string_view encoded = second == std::string::npos ? std::string_view(value) : std::string_view(value).substr(second + 1);
      for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() + 0 && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
          decoded += static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          decoded += encoded[i];
        }
      }
      value = decoded;
    }
    auto existing = std::find_if(parsed.parameters.begin(), parsed.parameters.end(),
                                 [&](const auto& p) { return p.first == base; });
    if (existing == parsed.parameters.end()) {
      parsed.parameters.emplace_back(base, value);
    } else {
      existing->second += value;
    }
  }
  return parsed;
}

std::optional<std::string> FirstValue(std::string_view header, std::string_view name) {
  std::optional<std::string> found;
  // Stops at the first field of that name, compared without regard to case; nullopt when there is
  // none.
  ForEachField(header, [&](std::string_view field, std::string_view raw) {
    if (!EqualsNoCase(field, name)) return true;
    found = ValueOf(raw);
    return false;
  });
  return found;
}

// Builds an IMAP parenthesized list with uppercased names, for example ("CHARSET" "utf-8"), or NIL
// when there are no parameters.
std::string Parameters(const std::vector<std::pair<std::string, std::string>>& parameters) {
  if (parameters.empty()) return "NIL";
  std::string text = "(";
  for (const auto& [name, value] : parameters) {
    if (text.size() > 1) text += " ";
    text += ImapString(Upper(name)) + " " + ImapString(value);
  }
  return text + ")";
}

// ---------------------------------------------------------------- addresses

struct Address {
  std::optional<std::string> name;
  std::optional<std::string> mailbox;
  std::optional<std::string> host;
  // A group start carries the group's name in mailbox; a group end has every field empty.
  bool groupStart = false;
  bool groupEnd = false;
};

// A word of an address: atom or quoted string (quotes removed), or one of
// the specials.
struct AddressToken {
  char special = 0;  // one of <>@,;:. or 0 for a word
  std::string text;
  bool quoted = false;
};

std::vector<AddressToken> AddressTokens(std::string_view text) {
  std::vector<AddressToken> tokens;
  size_t at = 0;
  // Tokens are capped at 10000. Each of <>@,;:.[] is its own token, so a.b gives three tokens.
  while (at < text.size() && tokens.size() < 10000) {
    SkipComments(text, at);
    if (at >= text.size()) break;
    const char c = text[at];
    if (std::string_view("<>@,;:.[]").find(c) != std::string_view::npos) {
      tokens.push_back({c, std::string(1, c), false});
      ++at;
      continue;
    }
    AddressToken token;
    if (c == '"') {
      token.quoted = true;
      // A quoted word reuses Token with no stop characters and keeps quoted set.
      token.text = Token(text, at, "");
    } else {
      while (at < text.size() && std::string_view("<>@,;:.[]\"( \t").find(text[at]) == std::string_view::npos) {
        token.text += text[at++];
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// RFC 5322 address lists, forgiving: groups, display names, angle
// addresses, addresses without a domain.
std::vector<Address> ParseAddresses(std::string_view text) {
  const std::vector<AddressToken> tokens = AddressTokens(text);
  std::vector<Address> addresses;
  size_t i = 0;
  // Joins the words from i up to end with spaces; dots are glued to both neighbours, so the tokens
  // a . b give a.b.
  const auto phraseUntil = [&](size_t end) {
    std::string phrase;
    for (size_t k = i; k < end; ++k) {
      if (tokens[k].special == '.') {
        phrase += ".";
        continue;
      }
      if (tokens[k].special) continue;
      if (!phrase.empty() && phrase.back() != '.') phrase += " ";
      phrase += tokens[k].text;
    }
    return phrase;
  };
  // local@domain from tokens [from, to).
  const auto plainAddress = [&](size_t from, size_t to, Address& address) {
    // Words, dots and brackets before the first @ form the local part and those after it the
    // domain; other specials are dropped. Without an @ the host is MISSING_DOMAIN.
    std::string local, domain;
    bool atSeen = false;
    for (size_t k = from; k < to; ++k) {
      if (tokens[k].special == '@') {
        atSeen = true;
        continue;
      }
      if (tokens[k].special && tokens[k].special != '.' && tokens[k].special != '[' && tokens[k].special != ']') continue;
      (atSeen ? domain : local) += tokens[k].text;
    }
    address.mailbox = local;
    address.host = atSeen ? std::optional<std::string>(domain) : std::nullopt;
    if (!address.host) address.host = std::string("MISSING_DOMAIN");
  };
  bool inGroup = false;
  while (i < tokens.size()) {
    // Find the end of this address: a comma (or ; ending a group).
    size_t end = i;
    size_t angle = SIZE_MAX, colon = SIZE_MAX;
    int angleDepth = 0;
    // The scan stops at a comma or semicolon outside angle brackets, or at a colon that opens a
    // group when none is open. angle records the first '<'.
    while (end < tokens.size()) {
      const char s = tokens[end].special;
      if (s == '<') {
        ++angleDepth;
        if (angle == SIZE_MAX) angle = end;
      }
      if (s == '>') angleDepth = std::max(0, angleDepth - 1);
      if (angleDepth == 0 && (s == ',' || s == ';')) break;
      if (angleDepth == 0 && s == ':' && colon == SIZE_MAX && !inGroup) {
        colon = end;
        break;
      }
      ++end;
    }
    // For "Team: a@x, b@y;" this gives a group start named Team, then a@x and b@y, then a group
    // end at the semicolon.
    if (colon != SIZE_MAX) {  // group start "name:"
      Address group;
      group.groupStart = true;
      group.mailbox = phraseUntil(colon);
      addresses.push_back(group);
      inGroup = true;
      i = colon + 1;
      continue;
    }
    if (end > i) {
      Address address;
      if (angle != SIZE_MAX) {
        const std::string name = phraseUntil(angle);
        if (!name.empty()) address.name = name;
        size_t close = angle + 1;
        while (close < end && tokens[close].special != '>') ++close;
        // A route ("@a,@b:") before the address is dropped.
        size_t from = angle + 1;
        // The last colon inside the brackets marks the end of a route, so <@a,@b:u@h> gives u@h;
        // its commas did not end the address because they lie inside the brackets.
        for (size_t k = from; k < close; ++k) {
          if (tokens[k].special == ':') from = k + 1;
        }
        plainAddress(from, close, address);
      } else {
        plainAddress(i, end, address);
      }
      // Entries with an empty local part are dropped.
      if (address.mailbox && !address.mailbox->empty()) addresses.push_back(address);
    }
    if (end < tokens.size() && tokens[end].special == ';' && inGroup) {
      Address close;
      close.groupEnd = true;
      addresses.push_back(close);
      inGroup = false;
    }
    i = end + 1;
    // The list stops once it holds more than 1000 entries.
    if (addresses.size() > 1000) break;
  }
  // A group left open at the end still gets its closing entry.
  if (inGroup) {
    Address close;
    close.groupEnd = true;
    addresses.push_back(close);
  }
  return addresses;
}

std::string AddressList(std::string_view header, std::string_view name) {
  const auto value = FirstValue(header, name);
  if (!value) return "NIL";
  const std::vector<Address> addresses = ParseAddresses(*value);
  if (addresses.empty()) return "NIL";
  std::string text = "(";
  for (const Address& address : addresses) {
    if (address.groupEnd) {
      text += "(NIL NIL NIL NIL)";
    } else if (address.groupStart) {
      text += "(NIL NIL " + NString(address.mailbox) + " NIL)";
    } else {
      // Each address is (name adl mailbox host), with adl always NIL.
      text += "(" + NString(address.name) + " NIL " + NString(address.mailbox) + " " + NString(address.host) + ")";
    }
  }
  return text + ")";
}

// ---------------------------------------------------------- encoded words

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Each character adds 6 bits, and a byte is emitted whenever 8 are available. So "QQ" gives Q=16
// and then 16<<6|16 = 1040 with 12 bits; 4 bits remain and (1040>>4)&0xff = 65, giving 'A'. The
// first '=' stops decoding, any other character fails the whole word, and leftover bits are
// dropped.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') break;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return bytes;
}

// Each byte of 0x80 or above becomes two bytes, so 0xE9 becomes 0xC3 0xA9.
std::string Latin1ToUtf8(std::string_view text) {
  std::string utf8;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xc0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  return utf8;
}

// One encoded word's text, decoded; nullopt when it is not one this server
// decodes.
std::optional<std::string> DecodeWord(std::string_view charset, char encoding, std::string_view text) {
  std::string bytes;
  if (encoding == 'B' || encoding == 'b') {
    auto decoded = DecodeBase64(text);
    if (!decoded) return std::nullopt;
    bytes = std::move(*decoded);
  } else if (encoding == 'Q' || encoding == 'q') {
    // In Q encoding an underscore is a space and =XX is a byte; an '=' without two hex digits is
    // kept as it is.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        bytes += ' ';
      } else if (text[i] == '=' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
        bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
      } else {
        bytes += text[i];
      }
    }
  } else {
    return std::nullopt;
  }
  // Anything from a star on, an RFC 2231 language tag, is cut from the charset name. UTF-8 and
  // US-ASCII bytes pass unchecked, and other charsets give nullopt, so the caller keeps the
  // encoded word verbatim.
  const std::string name = Lower(charset.substr(0, charset.find('*')));
  if (name == "utf-8" || name == "us-ascii") return bytes;
  if (name == "iso-8859-1" || name == "latin1" || name == "windows-1252") return Latin1ToUtf8(bytes);
  return std::nullopt;
}

bool NeedsLiteral(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // CR, LF, NUL, 8-bit bytes or more than 1000 characters force a literal.
    return byte == '\r' || byte == '\n' || byte == 0 || byte >= 0x80;
  }) || text.size() > 1000;
}

}  // namespace

// ------------------------------------------------------------ the scanner

MimeScanner::MimeScanner(bool headerOnly) : headerOnly_(headerOnly) { stack_.push_back(&root_); }

MimePart& MimeScanner::Current() { return *stack_.back(); }

void MimeScanner::Feed(std::string_view piece) {
  if (done_ || stack_.empty()) return;
  size_t at = 0;
  while (at < piece.size() && !done_) {
    // Lines split at LF. For example, Feed("ab") then Feed("c\n") collects "abc\n" in head_, moves
    // offset_ to 4 and calls Line with start 0 and length 4.
    const void* lf = std::memchr(piece.data() + at, '\n', piece.size() - at);
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - piece.data()) + 1 : piece.size();
    const std::string_view run = piece.substr(at, end - at);
    if (head_.size() < kLineHead) head_.append(run.substr(0, kLineHead - head_.size()));
    // A header's lines are kept whole (up to its bound).
    MimePart& part = Current();
    // Header text is appended before Line sees the line, so the blank line that ends a header is
    // part of it, up to kMaxHeader.
    if (part.bodyStart < 0 && part.header.size() < kMaxHeader) {
      part.header.append(run.substr(0, kMaxHeader - part.header.size()));
    }
    offset_ += static_cast<int64_t>(run.size());
    at = end;
    if (lf) {
      Line(head_, lineStart_, offset_ - lineStart_, true);
      head_.clear();
      lineStart_ = offset_;
    }
  }
}

void MimeScanner::Finish() {
  // Once done_ is set, whether by an earlier Finish or at the end of the top header in header-only
  // mode, nothing more is done.
  if (done_) return;
  // A last line without LF is still processed; then every open part ends at the end of the data.
  if (offset_ > lineStart_) Line(head_, lineStart_, offset_ - lineStart_, false);
  Close(0, offset_);
  done_ = true;
}

// One line of the message: head is its first bytes (with its line end when
// short), length its whole length with the line end. A line counts for
// every open part whose body it is in.
void MimeScanner::Line(std::string_view head, int64_t start, int64_t length, bool terminated) {
  MimePart& part = Current();
  if (part.bodyStart < 0) {
    CountLine(start);
    // A header ends at a line holding only a line end, or at an unterminated last line of blanks.
    // The body starts after it.
    const bool blank = head == "\r\n" || head == "\n" || (!terminated && Trim(head).empty());
    if (blank) {
      EndHeader(part, start + length);
      if (headerOnly_ && stack_.size() == 1) done_ = true;
    }
    return;
  }
  // A boundary line of any open multipart ends the parts inside it.
  if (head.size() >= 3 && head[0] == '-' && head[1] == '-') {
    // Open parts are searched from the innermost outward. Only a multipart whose body has begun
    // and whose parts are not done can match, and the boundary may be followed by -- and then only
    // blanks.
    for (size_t depth = stack_.size(); depth-- > 0;) {
      MimePart& open = *stack_[depth];
      if (!open.IsMultipart() || open.bodyStart < 0 || open.partsDone) continue;
      const std::string boundary = Boundary(open);
      if (head.size() < 2 + boundary.size() || head.substr(2, boundary.size()) != boundary) continue;
      std::string_view rest = head.substr(2 + boundary.size());
      const bool last = rest.substr(0, 2) == "--";
      if (last) rest.remove_prefix(2);
      if (!Trim(rest).empty()) continue;
      // The line end before a boundary belongs to the boundary.
      Close(depth + 1, start >= 2 ? start - 2 : start);
      CountLine(start);
      // After the closing boundary, or once the part or depth limit is reached, further lines are
      // epilogue and are only counted.
      if (last || parts_ >= kMaxParts || stack_.size() >= kMaxDepth) {
        open.partsDone = true;  // what follows is the epilogue
        return;
      }
      MimePart child;
      child.headerStart = start + length;
      // Children of a digest start as message/rfc822 unless their own Content-Type says otherwise.
      if (open.subtype == "digest") {
        child.type = "message";
        child.subtype = "rfc822";
      }
      // Close has already popped every part below open, so growing open.children leaves no stale
      // pointer on the stack.
      open.children.push_back(std::move(child));
      ++parts_;
      stack_.push_back(&open.children.back());
      return;
    }
  }
  CountLine(start);
}

void MimeScanner::CountLine(int64_t start) {
  for (MimePart* open : stack_) {
    // A line counts for every open part whose body had begun by its start, so header lines of a
    // nested message count in the outer body.
    if (open->bodyStart >= 0 && start >= open->bodyStart) ++open->lines;
  }
}

std::string MimeScanner::Boundary(const MimePart& part) {
  for (const auto& [name, value] : part.parameters) {
    // Gives the first boundary parameter, or an empty string when there is none.
    if (name == "boundary") return value;
  }
  return {};
}

// Content-Type decides how the body is read: a multipart's parts follow
// its boundaries, a message/rfc822's body is a message with a header.
void MimeScanner::EndHeader(MimePart& part, int64_t bodyStart) {
  part.bodyStart = bodyStart;
  if (const auto type = FirstValue(part.header, "Content-Type")) {
    ParsedValue parsed = ParseValue(*type);
    const size_t slash = parsed.value.find('/');
    // A value without a slash, or with an empty type or subtype, leaves the part's type as it was.
    if (slash != std::string::npos && slash > 0 && slash + 1 < parsed.value.size()) {
      part.type = Lower(parsed.value.substr(0, slash));
      part.subtype = Lower(parsed.value.substr(slash + 1));
      part.parameters = std::move(parsed.parameters);
    }
  }
  if (part.IsMultipart()) {
    const bool hasBoundary = std::any_of(part.parameters.begin(), part.parameters.end(),
                                         [](const auto& p) { return p.first == "boundary" && !p.second.empty(); });
    if (!hasBoundary) {  // a multipart without a boundary is read as plain text
      part.type = "text";
      part.subtype = "plain";
      part.parameters.clear();
    }
  }
  // A message/rfc822 body opens a new part whose header starts where the body does; at the part or
  // depth limit the body stays opaque.
  if (part.IsMessage() && parts_ < kMaxParts && stack_.size() < kMaxDepth) {
    MimePart inner;
    inner.headerStart = bodyStart;
    part.children.push_back(std::move(inner));
    ++parts_;
    stack_.push_back(&part.children.back());
  }
}

// Ends the open parts from depth on (innermost first) at end.
void MimeScanner::Close(size_t depth, int64_t end) {
  while (stack_.size() > depth) {
    MimePart& part = *stack_.back();
    // A part whose header never ended gets an empty body at end, and end is never before
    // bodyStart.
    if (part.bodyStart < 0) part.bodyStart = std::min<int64_t>(end, offset_);
    part.end = std::max(part.bodyStart, end);
    stack_.pop_back();
  }
}

// ---------------------------------------------------------------- headers

std::vector<std::string> HeaderValues(std::string_view header, std::string_view name) {
  std::vector<std::string> values;
  ForEachField(header, [&](std::string_view field, std::string_view raw) {
    if (EqualsNoCase(field, name)) values.push_back(ValueOf(raw));
    // Collects every value of that field, stopping after 1000.
    return values.size() < 1000;
  });
  return values;
}

std::string HeaderFields(std::string_view header, const std::vector<std::string>& names, bool exclude) {
  std::string text;
  ForEachField(header, [&](std::string_view field, std::string_view raw) {
    // Field names are uppercased before the lookup, so names must hold uppercase entries. exclude
    // inverts the match, as HEADER.FIELDS.NOT needs.
    const bool listed = std::find(names.begin(), names.end(), Upper(field)) != names.end();
    if (listed != exclude) {
      text.append(raw);
      if (text.size() < 2 || text.substr(text.size() - 2) != kCrLf) text += kCrLf;
    }
    return true;
  });
  // Each kept field ends in CRLF and a blank line closes the result, so no match gives just
  // "\r\n".
  return text + std::string(kCrLf);
}

std::string DecodeWords(std::string_view value) {
  std::string decoded;
  size_t at = 0;
  bool lastWasEncoded = false;
  while (at < value.size()) {
    const size_t start = value.find("=?", at);
    if (start == std::string_view::npos) {
      decoded.append(value.substr(at));
      break;
    }
    const size_t q1 = value.find('?', start + 2);
    const size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
    const size_t finish = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
    // The encoding must be exactly one character between the second and third '?'; a malformed
    // word ends decoding, and the rest is copied unchanged.
    if (finish == std::string_view::npos || q2 != q1 + 2) {
      decoded.append(value.substr(at));
      break;
    }
    const std::string_view between = value.substr(at, start - at);
    const auto word = DecodeWord(value.substr(start + 2, q1 - start - 2), value[q1 + 1],
                                 value.substr(q2 + 1, finish - q2 - 1));
    // Blanks between two encoded words are not part of the text.
    if (!(lastWasEncoded && word && Trim(between).empty())) decoded.append(between);
    decoded.append(word ? *word : std::string(value.substr(start, finish + 2 - start)));
    lastWasEncoded = word.has_value();
    at = finish + 2;
  }
  return decoded;
}

std::string ImapString(std::string_view text) {
  // A literal is {size} followed by CRLF and the raw bytes; otherwise quotes and backslashes are
  // escaped, so a"b becomes "a\"b".
  if (NeedsLiteral(text)) return "{" + std::to_string(text.size()) + "}\r\n" + std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string NString(const std::optional<std::string>& text) { return text ? ImapString(*text) : "NIL"; }

std::string Envelope(const MimePart& message) {
  const std::string& header = message.header;
  const auto field = [&](std::string_view name) { return NString(FirstValue(header, name)); };
  const std::string from = AddressList(header, "From");
  const std::string sender = AddressList(header, "Sender");
  const std::string replyTo = AddressList(header, "Reply-To");
  // The fields come in IMAP ENVELOPE order; Sender and Reply-To fall back to From when absent.
  // Date, Subject and the IDs are sent undecoded.
  return "(" + field("Date") + " " + field("Subject") + " " + from + " " + (sender == "NIL" ? from : sender) + " " +
         (replyTo == "NIL" ? from : replyTo) + " " + AddressList(header, "To") + " " + AddressList(header, "Cc") + " " +
         AddressList(header, "Bcc") + " " + field("In-Reply-To") + " " + field("Message-ID") + ")";
}

std::string BodyStructure(const MimePart& part, bool extensions) {
  const std::string& header = part.header;
  const auto field = [&](std::string_view name) { return NString(FirstValue(header, name)); };
  const auto disposition = [&]() -> std::string {
    const auto value = FirstValue(header, "Content-Disposition");
    if (!value) return "NIL";
    ParsedValue parsed = ParseValue(*value);
    return "(" + ImapString(Upper(parsed.value)) + " " + Parameters(parsed.parameters) + ")";
  };
  const auto language = [&]() -> std::string {
    const auto value = FirstValue(header, "Content-Language");
    return value ? "(" + ImapString(*value) + ")" : "NIL";
  };
  if (part.IsMultipart()) {
    std::string text = "(";
    for (const MimePart& child : part.children) text += BodyStructure(child, extensions);
    // Child structures are joined without spaces; a multipart without children gets an empty
    // text/plain placeholder so the list is never empty.
    if (part.children.empty()) text += "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0)";
    text += " " + ImapString(Upper(part.subtype));
    if (extensions) {
      std::vector<std::pair<std::string, std::string>> parameters = part.parameters;
      text += " " + Parameters(parameters) + " " + disposition() + " " + language() + " " + field("Content-Location");
    }
    return text + ")";
  }
  std::vector<std::pair<std::string, std::string>> parameters = part.parameters;
  // Text parts without a charset are given us-ascii, and a missing Content-Transfer-Encoding is
  // given as 7BIT.
  if (part.type == "text" && std::none_of(parameters.begin(), parameters.end(),
                                          [](const auto& p) { return p.first == "charset"; })) {
    parameters.emplace_back("charset", "us-ascii");
  }
  const auto encoding = FirstValue(header, "Content-Transfer-Encoding");
  std::string text = "(" + ImapString(Upper(part.type)) + " " + ImapString(Upper(part.subtype)) + " " +
                     Parameters(parameters) + " " + field("Content-ID") + " " + field("Content-Description") + " " +
                     ImapString(encoding ? Upper(*encoding) : "7BIT") + " " + std::to_string(part.BodySize());
  // message/rfc822 adds the held message's envelope, its structure and the line count; text adds
  // the line count.
  if (part.IsMessage() && !part.children.empty()) {
    const MimePart& inner = part.children[0];
    text += " " + Envelope(inner) + " " + BodyStructure(inner, extensions) + " " + std::to_string(part.lines);
  } else if (part.type == "text") {
    text += " " + std::to_string(part.lines);
  }
  if (extensions) {
    text += " " + field("Content-MD5") + " " + disposition() + " " + language() + " " + field("Content-Location");
  }
  return text + ")";
}

// A part number of a message/rfc822 part goes on inside the message it
// holds; a part that is not multipart is its own part 1.
std::optional<SectionSource> ResolveSection(const MimePart& message, const Section& section) {
  const MimePart* entity = &message;
  for (size_t i = 0; i < section.part.size(); ++i) {
    const uint32_t n = section.part[i];
    // From the second number on, a message/rfc822 entity is replaced by the message it holds. For
    // example, section 2.1 takes the second child, then steps into its message and takes that
    // message's first part.
    if (i > 0 && entity->IsMessage() && !entity->children.empty()) entity = &entity->children[0];
    if (entity->IsMultipart()) {
      if (n == 0 || n > entity->children.size()) return std::nullopt;
      entity = &entity->children[n - 1];
    } else if (n != 1) {
      return std::nullopt;
    }
  }
  using Text = Section::Text;
  // MIME gives the part's own header range. A section without text gives the whole message when
  // there are no numbers, otherwise the part's body.
  if (section.text == Text::kMime) return SectionSource{entity->headerStart, entity->bodyStart, std::nullopt};
  if (section.text == Text::kNone) {
    if (section.part.empty()) return SectionSource{message.headerStart, message.end, std::nullopt};
    return SectionSource{entity->bodyStart, entity->end, std::nullopt};
  }
  // HEADER, TEXT and HEADER.FIELDS of a part are those of the message it holds.
  if (!section.part.empty()) {
    if (!entity->IsMessage() || entity->children.empty()) return std::nullopt;
    entity = &entity->children[0];
  }
  switch (section.text) {
    case Text::kHeader:
      return SectionSource{entity->headerStart, entity->bodyStart, std::nullopt};
    case Text::kText:
      return SectionSource{entity->bodyStart, entity->end, std::nullopt};
    case Text::kHeaderFields:
    case Text::kHeaderFieldsNot: {
      // HEADER.FIELDS gives built text rather than offsets.
      SectionSource source;
      source.text = HeaderFields(entity->header, section.fields, section.text == Text::kHeaderFieldsNot);
      return source;
    }
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> SentDate(std::string_view header) {
  const auto value = FirstValue(header, "Date");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // Any day name up to a comma is dropped. Then the first three words are joined with dashes, so
  // "Tue, 1 Jul 2003 10:52:37 +0200" becomes "1-Jul-2003" and the time and zone are ignored.
  if (const size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  text = Trim(text);
  // "1 Jul 2003 ..." -> "1-Jul-2003"
  std::string date;
  for (int field = 0; field < 3 && !text.empty(); ++field) {
    const size_t blank = text.find_first_of(" \t");
    if (!date.empty()) date += "-";
    date += std::string(text.substr(0, blank));
    text = blank == std::string_view::npos ? std::string_view() : Trim(text.substr(blank));
  }
  return ParseDate(date);
}

}  // namespace imap
