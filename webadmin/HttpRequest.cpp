/*
 * Parses the head of an HTTP/1.x request from the start of a receive buffer that may still be
 * incomplete, filling a RequestHead. ParseRequestHead first rejects bare LFs and NULs, then checks
 * the request line. Only once the blank line has arrived does it validate the header block and
 * derive the body length. The helpers walk CR LF-separated lines or ';'- or '&'-separated pairs as
 * string_views, copying out only the value found. HeaderValue and QueryValue then read the
 * headerBlock and query that the parse stored.
 */
#include "webadmin/HttpRequest.h"

#include <optional>

#include "core/TextUtil.h"

namespace webadmin {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kVersionPrefix = "HTTP/1.";
constexpr size_t kMaxMethod = 16;
// The header names that give the body's length: the standard one, and two
// spellings older clients of this server used.
constexpr std::string_view kContentLengthNames[] = {"Content-Length", "Content_Length", "ContentLength"};
// A digit is refused once the running value already exceeds 2^40, so the arithmetic stays far
// below the int64 range.
constexpr int64_t kMaxContentLength = int64_t{1} << 40;

bool IsTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenCharacter(c)) return false;
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A LF without its CR in front.
bool HasBareLineFeed(std::string_view text) {
  // A LF at position 0 also counts as bare.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

// "METHOD SP target SP HTTP/1.x"; false for anything else (HTTP/0.9's
// "GET /path" included).
bool ParseRequestLine(std::string_view line, RequestHead& head) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  size_t second = line.find(' ', first + 1);
  // Requires exactly two spaces; none, one, or three or more refuse the line, which also refuses
  // "GET /path" with no version.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || method.size() > kMaxMethod) return false;
  if (target.empty() || target.front() != '/') return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  // Only "HTTP/1.0" and "HTTP/1.1" pass; the final digit becomes minorVersion.
  if (version.size() != kVersionPrefix.size() + 1 || version.substr(0, kVersionPrefix.size()) != kVersionPrefix ||
      (version.back() != '0' && version.back() != '1'))
    return false;
  head.method = std::string(method);
  head.target = std::string(target);
  // Splits at the first '?'; a target without one keeps all of itself as path, with an empty
  // query.
  size_t question = target.find('?');
  head.path = std::string(target.substr(0, question));
  head.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  head.minorVersion = version.back() - '0';
  return true;
}

// Every header line is "name: value", the name a token; a line that begins
// with a blank (an old folded continuation) is refused.
bool HeaderLinesValid(std::string_view block) {
  while (!block.empty()) {
    size_t end = block.find(kLineEnd);
    std::string_view line = block.substr(0, end);
    // A last line without CR LF is taken up to the end of the block.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + kLineEnd.size());
    size_t colon = line.find(':');
    // A name with a blank before the colon, or a line starting with a blank, is not a token and
    // refuses the whole block.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    for (char c : line)
      if (c == '\0' || c == '\r') return false;
  }
  return true;
}

// The body's length: absent is 0; a value that is not a number, or two
// headers that disagree, make the request malformed.
std::optional<int64_t> ContentLengthOf(std::string_view block) {
  std::optional<int64_t> length;
  // Names are tried in order and the first that yields a value wins, so Content-Length takes
  // precedence over the older spellings. Repeats of one name must agree: two lines of 10 give 10,
  // while 10 and 12 refuse the request.
  for (std::string_view name : kContentLengthNames) {
    std::string_view rest = block;
    while (!rest.empty()) {
      size_t end = rest.find(kLineEnd);
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + kLineEnd.size());
      size_t colon = line.find(':');
      if (!core::EqualsNoCase(line.substr(0, colon), name)) continue;
      std::string_view value = Trimmed(line.substr(colon + 1));
      int64_t n = 0;
      // An empty value makes the request malformed rather than being read as 0.
      if (value.empty()) return std::nullopt;
      for (char c : value) {
        if (c < '0' || c > '9' || n > kMaxContentLength) return std::nullopt;
        n = n * 10 + (c - '0');
      }
      if (length && *length != n) return std::nullopt;
      length = n;
    }
    if (length) return length;
  }
  return int64_t{0};
}

}  // namespace

HeadParse ParseRequestHead(std::string_view buffer) {
  HeadParse parse;
  size_t start = 0;
  while (buffer.substr(start, kLineEnd.size()) == kLineEnd) start += kLineEnd.size();
  std::string_view rest = buffer.substr(start);
  size_t blank = rest.find(kBlankLine);
  // Runs up to and including the CR LF that ends the last header line, or covers everything
  // received while the blank line is still missing.
  std::string_view head = blank == std::string_view::npos ? rest : rest.substr(0, blank + kLineEnd.size());
  // Checked before the blank line arrives, so a bare LF refuses the request as soon as it is seen.
  if (HasBareLineFeed(head) || head.find('\0') != std::string_view::npos) {
    parse.state = HeadState::kMalformed;
    return parse;
  }
  size_t lineEnd = rest.find(kLineEnd);
  if (lineEnd == std::string_view::npos) {
    // What has come of the request line must begin with a method.
    std::string_view method = rest.substr(0, rest.find(' '));
    if ((!method.empty() && !IsToken(method)) || method.size() > kMaxMethod) parse.state = HeadState::kMalformed;
    return parse;
  }
  if (!ParseRequestLine(rest.substr(0, lineEnd), parse.head)) {
    parse.state = HeadState::kMalformed;
    return parse;
  }
  if (blank == std::string_view::npos) return parse;
  // With no header lines, the request line's CR LF begins the blank line, so lineEnd equals blank.
  // Otherwise the block runs from after the request line through the last header's CR LF.
  std::string_view block = lineEnd == blank ? std::string_view() : rest.substr(lineEnd + kLineEnd.size(), blank - lineEnd);
  std::optional<int64_t> length = ContentLengthOf(block);
  if (!HeaderLinesValid(block) || !length) {
    parse.state = HeadState::kMalformed;
    return parse;
  }
  parse.head.headerBlock = std::string(block);
  // With one leading CR LF and the blank line at offset 40 of rest, size is 2 + 40 + 4 = 46, the
  // offset where the body starts.
  parse.head.size = start + blank + kBlankLine.size();
  parse.head.contentLength = *length;
  // Set only when a Transfer-Encoding header has a non-empty value.
  parse.head.transferEncoding = !HeaderValue(block, "Transfer-Encoding").empty();
  parse.state = HeadState::kComplete;
  return parse;
}

std::string HeaderValue(std::string_view headerBlock, std::string_view name) {
  while (!headerBlock.empty()) {
    size_t end = headerBlock.find(kLineEnd);
    std::string_view line = headerBlock.substr(0, end);
    headerBlock.remove_prefix(end == std::string_view::npos ? headerBlock.size() : end + kLineEnd.size());
    size_t colon = line.find(':');
    // The first matching line wins; lines without a colon are skipped.
    if (colon != std::string_view::npos && core::EqualsNoCase(line.substr(0, colon), name))
      return std::string(Trimmed(line.substr(colon + 1)));
  }
  return {};
}

std::string CookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    size_t semicolon = cookieHeader.find(';');
    std::string_view pair = Trimmed(cookieHeader.substr(0, semicolon));
    cookieHeader.remove_prefix(semicolon == std::string_view::npos ? cookieHeader.size() : semicolon + 1);
    size_t equals = pair.find('=');
    // Cookie names are compared case-sensitively, unlike header and query names.
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return std::string(pair.substr(equals + 1));
  }
  return {};
}

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    size_t equals = item.find('=');
    // An item without '=' matches on its whole text and gives an empty value; otherwise the value
    // is decoded by core::DecodeFormValue.
    if (core::EqualsNoCase(item.substr(0, equals), name))
      return equals == std::string_view::npos ? std::string() : core::DecodeFormValue(item.substr(equals + 1));
  }
  return {};
}

}  // namespace webadmin
